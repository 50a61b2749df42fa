#include "shutdown/shutdown_coordinator.h"

#include <algorithm>
#include <csignal>
#include <string>

#include "common/log.h"
#include "engine_slot/engine_slot.h"
#include "seams/console.h"
#include "seams/process_control.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;

// The engine's whole share of an exit: what a stop of its own may take.
constexpr auto kEngineBudget = service::EmbeddedPelorinService::kStopLimit;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto instance = log::get("app_lib");
  return instance;
}

}  // namespace

ShutdownCoordinator::ShutdownCoordinator(Console& console, ProcessControl& process,
                                         EngineSlot& slot)
    : console_(console), process_(process), slot_(slot) {}

bool ShutdownCoordinator::begin() {
  if (started_.exchange(true)) return false;
  process_.hide_window();
  return true;
}

void ShutdownCoordinator::stop_engine() {
  const auto deadline = std::chrono::steady_clock::now() + kEngineBudget;
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  // A start in progress is waited for, so its run is stopped too; before the start-up task has
  // a host there is nothing to stop.
  if (!slot_.wait_stored_while_starting(left())) {
    if (slot_.starting()) logger()->warn("Engine still starting; exiting without stopping it");
    return;
  }
  // A database reset may hold the engine; it shares the same bound.
  auto host = slot_.try_lock_for(left());
  if (!host) {
    if (!host.owns_lock()) logger()->warn("Engine busy; exiting without stopping it");
    return;
  }
  if (!host->stop(left())) logger()->warn("Engine did not stop within 10 seconds; exiting anyway");
}

void ShutdownCoordinator::graceful_shutdown(std::string_view reason) {
  if (!begin()) return;
  console_.print("Graceful shutdown initiated: " + std::string(reason));
  stop_engine();
  process_.exit(0);
}

void ShutdownCoordinator::on_signal(int signal_number) {
  console_.print(signal_number == SIGINT ? "Received Ctrl+C signal" : "Received terminate signal");
  if (in_progress()) {
    process_.exit(0);  // asked again: do not wait for the engine
    return;
  }
  graceful_shutdown("system signal");
}

void ShutdownCoordinator::quit() {
  if (!begin()) return;
  stop_engine();
  process_.exit(0);
}

void ShutdownCoordinator::restart() {
  if (!begin()) return;
  stop_engine();
  process_.restart();
}

}  // namespace pelorin::desktop
