/*
 * Orchestrates installing, starting and health-checking the background service through a
 * ServiceManager obtained afresh on each call, plus the probe, clock and engine handover held in
 * ServiceControlParts. setup_daemon_service is the entry point. It checks whether the service is
 * installed and locates the engine when needed. It then asks an embedded engine to step aside, and
 * hands over to take_over, which starts or reinstalls the service and waits for it to become
 * healthy. Every step rethrows failures with a prefix naming that step, a failed install is
 * withdrawn, and the embedded engine resumes.
 */
#include "daemon/service_control.h"

#include "common/error.h"
#include "common/log.h"
#include "daemon/engine_locator.h"
#include "seams/clock.h"
#include "seams/event_sink.h"
#include "seams/health_probe.h"

namespace pelorin::desktop {
namespace {

// 20 probes at 500 ms each give the 10 seconds named in the time-out message, not counting the
// time the probes themselves take.
constexpr int kHealthProbes = 20;
constexpr std::chrono::milliseconds kProbeInterval{500};

void emit(EventSink* events, std::string_view event, std::string_view text) {
  if (events) events->emit(event, std::string(text));
}

template <class Fn>
decltype(auto) prefixed(const std::string& prefix, Fn&& fn) {
  // Any std::exception, Error included, is rethrown as Error with the prefix; decltype(auto)
  // passes the callable's result through unchanged.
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
    // A missing factory is treated like one that returns null.
    auto m = parts_.service_manager ? parts_.service_manager() : nullptr;
    if (!m) throw Error("no service manager on this system");
    return m;
  });
}

void ServiceControl::install_daemon_service(const std::filesystem::path& executable,
                                            EventSink* events) {
  emit(events, "service:installing", "Installing daemon service");
  auto m = manager();
  // A failure to obtain the manager carries its own prefix and happens before the install prefix
  // can apply.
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
  // Stopped and Running both count as installed.
  return prefixed("Failed to check service status: ",
                  [&] { return m->status() != AgentState::NotInstalled; });
}

bool ServiceControl::is_daemon_healthy() {
  return parts_.probe.healthy();
}

std::string ServiceControl::service_api_url() {
  return parts_.probe.address();
}

void ServiceControl::wait_for_daemon_healthy(EventSink* events) {
  emit(events, "service:health_check", "Waiting for service to become healthy");
  for (int i = 0; i < kHealthProbes; ++i) {
    // The clock sleeps before each probe, so the first probe comes 500 ms after the start.
    parts_.clock.sleep_for(kProbeInterval);
    // Another user took a port in the moment it was free: the service cannot have it, and
    // whatever answers there is not the service.
    if (auto port = parts_.probe.port_of_another_user())
      throw Error(*port + " is held by another user");
    if (is_daemon_healthy()) return;
  }
  throw Error("Service failed to become healthy within 10 seconds");
}

ServiceStatus ServiceControl::check_service_status() {
  ServiceStatus status;
  status.installed = is_service_installed();
  // The probe runs only when the service is installed.
  status.running = status.installed && is_daemon_healthy();
  return status;
}

std::filesystem::path ServiceControl::locate_engine() {
  const auto candidates =
      prefixed("Failed to get resource dir: ", [&] { return parts_.engine_candidates(); });
  auto engine = find_engine(candidates);
  if (!engine.error.empty()) throw Error(engine.error);
  return engine.executable;
}

void ServiceControl::setup_daemon_service(EventSink& events) {
  emit(&events, "service:checking", "Checking service status");
  bool installed = false;
  bool manager_answered = false;
  try {
    // manager_answered becomes true only if the status query returned without throwing.
    installed = is_service_installed();
    manager_answered = true;
  } catch (const std::exception&) {
    // An install is then attempted anyway, and its own manager() call throws with the detection
    // prefix if no manager exists.
    installed = false;  // counts as not installed
  }
  std::filesystem::path engine;
  if (!installed) {
    emit(&events, "service:installing", "Installing service");
    engine = locate_engine();
  }
  // Our embedded engine holds the service's ports and queue, and would answer its probe. It
  // steps aside only once everything that can be checked beforehand has been: a service
  // manager that answers, and an engine executable for an install.
  EngineHandover* const handover =
      parts_.handover && parts_.handover->hosts_engine() ? parts_.handover : nullptr;
  if (handover) {
    // manager() is called only so that it throws before the release when no manager answers.
    if (!manager_answered) manager();
    // The engine is located even for an installed service, so a reinstall inside take_over cannot
    // fail on a missing engine once the embedded one has stepped aside.
    if (engine.empty()) engine = locate_engine();
    handover->release(events);
  }
  try {
    take_over(events, installed, engine);
  } catch (const std::exception& e) {
    // The embedded engine is told why before the original exception propagates.
    if (handover) handover->resume(events, e.what());
    throw;
  }
}

void ServiceControl::take_over(EventSink& events, bool installed, std::filesystem::path engine) {
  if (installed) {
    // An installed service that is already healthy is left as it is.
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
    emit(&events, "service:installing", "Installing service");
    // engine is still empty here when the service was installed and no handover took place.
    if (engine.empty()) engine = locate_engine();
  }
  try {
    install_daemon_service(engine, &events);
    start_daemon_service(&events);
    wait_for_daemon_healthy(&events);
  } catch (const std::exception&) {
    // Any failure in install, start or wait stops and removes the service, including one that was
    // installed before this call.
    withdraw_install();
    throw;
  }
  emit(&events, "service:ready", "Service ready");
}

void ServiceControl::withdraw_install() {
  try {
    // Stop errors are ignored so the uninstall still runs.
    stop_daemon_service();
  } catch (const std::exception&) {
    // Not running: removing it goes on.
  }
  try {
    uninstall_daemon_service();
  } catch (const std::exception& e) {
    // An uninstall failure is only logged, so the exception from take_over is the one rethrown.
    log::get("app_lib::service_installer")
        ->error("Failed to remove the failed install: {}", e.what());
  }
}

}  // namespace pelorin::desktop
