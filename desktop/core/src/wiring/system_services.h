#pragma once
// The real background-service control and update check for a Shell, in one piece:
//
//   SystemServices system(console, dialogs, events, clock, {resource_dir, executable_dir},
//                         context_update_settings());
//   Shell shell({console, events, dialogs, clock, process, system.daemon(),
//                system.update_check(), {}});
//   system.attach(shell);   // before shell.setup()
#include <functional>
#include <memory>
#include <optional>

#include "daemon/system_daemon.h"
#include "updates/update_settings.h"

namespace pelorin::desktop {

class Console;
class Dialogs;
class EventSink;
class Shell;
class SlotHandover;

class SystemServices {
 public:
  // Without update settings there is no update check.
  SystemServices(Console& console, Dialogs& dialogs, EventSink& events, Clock& clock,
                 SystemDaemonSettings daemon, std::optional<UpdateSettings> updates);
  ~SystemServices();

  DaemonControl& daemon() { return daemon_.control(); }
  // Empty without update settings.
  std::function<void(bool manual)> update_check();
  // The shell's engine slot for the hand-over and its restart after an update.
  void attach(Shell& shell);

 private:
  Console& console_;
  Dialogs& dialogs_;
  EventSink& events_;
  SystemDaemon daemon_;
  std::optional<UpdateSettings> updates_;
  Shell* shell_ = nullptr;
  std::unique_ptr<SlotHandover> handover_;
};

}  // namespace pelorin::desktop
