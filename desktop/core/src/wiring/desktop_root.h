#pragma once
// The one place where the desktop shell is put together, in one pass and for the application
// and the headless driver alike: the engine slot, the shutdown coordinator, the
// background-service control with the embedded engine's hand-over, the update check and the
// shell. Nothing is attached afterwards.
//
//   DesktopRoot root({console, events, dialogs, process}, {service_control, updates});
//   root.shell().setup();
#include <memory>
#include <optional>

#include "daemon/system_daemon.h"
#include "updates/update_settings.h"

namespace pelorin::desktop {

class Console;
class EventSink;
class Dialogs;
class ProcessControl;
class Shell;

// What the program around the shell supplies: how it prints, emits, asks and ends.
struct FrontEnd {
  Console& console;
  EventSink& events;
  Dialogs& dialogs;
  ProcessControl& process;
};

struct RootSettings {
  // This machine's service manager; none: no background service at all (the shell runs
  // embedded and every service operation fails).
  std::optional<SystemDaemonSettings> service_control;
  // Where updates come from; none: no update check.
  std::optional<UpdateSettings> updates;
};

class DesktopRoot {
 public:
  // The front end's references must outlive the root.
  DesktopRoot(FrontEnd front, RootSettings settings);
  // Joins the shell's tasks before anything they use goes away.
  ~DesktopRoot();
  DesktopRoot(const DesktopRoot&) = delete;
  DesktopRoot& operator=(const DesktopRoot&) = delete;

  Shell& shell();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace pelorin::desktop
