#pragma once
// The update check: ask, offer, download with progress, install, restart.
#include <functional>
#include <memory>
#include <string>

#include "seams/updater_backend.h"

namespace pelorin::desktop {

class Console;
class Dialogs;
class EventSink;

struct UpdateCheckServices {
  Console& console;
  Dialogs& dialogs;
  EventSink& events;
  // Builds the updater; may throw (then the check ends, with a dialog only when manual).
  std::function<std::unique_ptr<UpdaterBackend>()> create_updater;
  // Relaunches the application once an update is in place; does not return in the real shell.
  std::function<void()> restart;
  std::string version;  // the running application's version, for "No Updates Available"
};

// manual: asked from the menu; only then are "no update" and a failed check shown in a dialog.
// Blocks the calling task while a dialog is open and while downloading.
void check_for_updates(const UpdateCheckServices& services, bool manual);

}  // namespace pelorin::desktop
