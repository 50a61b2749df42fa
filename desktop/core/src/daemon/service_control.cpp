#include "daemon/service_control.h"

#include "common/error.h"
#include "daemon/engine_locator.h"
#include "seams/clock.h"
#include "seams/event_sink.h"
#include "seams/health_probe.h"

namespace pelorin::desktop {
namespace {

constexpr int kHealthProbes = 20;
constexpr std::chrono::milliseconds kProbeInterval{500};

void emit(EventSink* events, std::string_view event, std::string_view text) {
  if (events) events->emit(event, std::string(text));
}

template <class Fn>
decltype(auto) prefixed(const std::string& prefix, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error(prefix + e.what());
  }
}

}  // namespace

ServiceControl::ServiceControl(ServiceControlParts parts) : parts_(std::move(parts)) {}

std::unique_ptr<ServiceManager> ServiceControl::manager() {
  return prefixed("Failed to detect service manager: ", [&] {
    auto m = parts_.service_manager ? parts_.service_manager() : nullptr;
    if (!m) throw Error("no service manager on this system");
    return m;
  });
}

void ServiceControl::install_daemon_service(const std::filesystem::path& executable, EventSink* events) {
  emit(events, "service:installing", "Installing daemon service");
  auto m = manager();
  prefixed("Failed to install service: ", [&] { m->install(executable); });
}

void ServiceControl::uninstall_daemon_service() {
  auto m = manager();
  prefixed("Failed to uninstall service: ", [&] { m->uninstall(); });
}

void ServiceControl::start_daemon_service(EventSink* events) {
  emit(events, "service:starting", "Starting daemon service");
  auto m = manager();
  prefixed("Failed to start service: ", [&] { m->start(); });
}

void ServiceControl::stop_daemon_service() {
  auto m = manager();
  prefixed("Failed to stop service: ", [&] { m->stop(); });
}

bool ServiceControl::is_service_installed() {
  auto m = manager();
  return prefixed("Failed to check service status: ",
                  [&] { return m->status() != AgentState::NotInstalled; });
}

bool ServiceControl::is_daemon_healthy() { return parts_.probe.healthy(); }

void ServiceControl::wait_for_daemon_healthy(EventSink* events) {
  emit(events, "service:health_check", "Waiting for service to become healthy");
  for (int i = 0; i < kHealthProbes; ++i) {
    parts_.clock.sleep_for(kProbeInterval);
    if (is_daemon_healthy()) return;
  }
  throw Error("Service failed to become healthy within 10 seconds");
}

ServiceStatus ServiceControl::check_service_status() {
  ServiceStatus status;
  status.installed = is_service_installed();
  status.running = status.installed && is_daemon_healthy();
  return status;
}

void ServiceControl::setup_daemon_service(EventSink& events) {
  // While our own embedded engine holds port 7888 it would answer the probe in the service's
  // place, and the service could not bind. It steps aside first and comes back on failure.
  const bool handed_over = parts_.handover && parts_.handover->release();
  try {
    setup_flow(events);
  } catch (...) {
    if (handed_over) parts_.handover->resume();
    throw;
  }
}

void ServiceControl::setup_flow(EventSink& events) {
  emit(&events, "service:checking", "Checking service status");
  bool installed = false;
  try {
    installed = is_service_installed();
  } catch (const std::exception&) {
    installed = false;
  }
  if (installed) {
    if (is_daemon_healthy()) {
      emit(&events, "service:ready", "Service already running");
      return;
    }
    try {
      start_daemon_service(&events);
      wait_for_daemon_healthy(&events);
      emit(&events, "service:ready", "Service started");
      return;
    } catch (const std::exception&) {
      emit(&events, "service:installing", "Reinstalling service");
    }
  }
  emit(&events, "service:installing", "Installing service");
  const auto candidates = prefixed("Failed to get resource dir: ", [&] { return parts_.engine_candidates(); });
  const auto engine = find_engine(candidates);
  if (!engine.error.empty()) throw Error(engine.error);
  install_daemon_service(engine.executable, &events);
  start_daemon_service(&events);
  wait_for_daemon_healthy(&events);
  emit(&events, "service:ready", "Service ready");
}

}  // namespace pelorin::desktop
