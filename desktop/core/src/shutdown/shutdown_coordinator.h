#pragma once

#include <atomic>
#include <string_view>

namespace pelorin::desktop {

class Console;
class ProcessControl;
class EngineSlot;

// Every way out of the process goes through here, so the embedded engine is stopped before the
// process ends: deliveries in hand finish, inbox files are moved, and a restarted instance
// finds the ports and the queue free. The window goes away at once, and the whole wait for the
// engine (a start in progress, a reset holding it, its stop) takes at most 10 s; the process
// then ends whatever the engine does. Only the first request runs; a signal during a shutdown
// in progress ends the process at once.
class ShutdownCoordinator {
 public:
  ShutdownCoordinator(Console& console, ProcessControl& process, EngineSlot& slot);

  // "Graceful shutdown initiated: {reason}", the engine stopped, exit status 0. Blocks.
  void graceful_shutdown(std::string_view reason);
  // SIGINT or SIGTERM: its line, then graceful_shutdown("system signal"). Blocks.
  void on_signal(int signal_number);
  // The tray's Quit: the engine stopped, exit status 0. Blocks.
  void quit();
  // The engine stopped, then a new instance started and this one ended. Blocks.
  void restart();

  bool in_progress() const { return started_.load(); }

 private:
  bool begin();
  // Waits for the engine (a start in progress, a reset holding it, its stop) at most 10 s in all.
  void stop_engine();

  Console& console_;
  ProcessControl& process_;
  EngineSlot& slot_;
  std::atomic<bool> started_{false};
};

}  // namespace pelorin::desktop
