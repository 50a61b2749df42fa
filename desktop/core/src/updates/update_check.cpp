/*
 * Runs one update check from start to finish: build the updater, ask it for an offer, confirm with
 * the user, download with progress shown on the console and as events, install, then restart.
 * manual decides only whether failed checks and the no-update case get a dialog; download failures
 * always show one. The build, check and download stages each catch std::exception and end the
 * check there.
 */
#include "updates/update_check.h"

#include <nlohmann/json.hpp>

#include "common/log_text.h"
#include "seams/console.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "updates/download_progress.h"

namespace pelorin::desktop {

void check_for_updates(const UpdateCheckServices& s, bool manual) {
  std::unique_ptr<UpdaterBackend> updater;
  try {
    updater = s.create_updater();
  } catch (const std::exception& e) {
    // Silent at start-up; a user who asked still learns why nothing happens.
    if (manual)
      s.dialogs.message("Update Check Error",
                        std::string("Failed to check for updates: ") + e.what(), DialogKind::Error);
    return;
  }
  // A builder may return null, which ends the check with no output at all.
  if (!updater) return;

  std::optional<UpdateOffer> offer;
  try {
    offer = updater->check();
  } catch (const std::exception& e) {
    // Console text passes through log::bounded, while dialogs show the full message.
    s.console.eprint("Failed to check for updates: " + log::bounded(e.what()));
    if (manual)
      s.dialogs.message("Update Check Error",
                        std::string("Failed to check for updates: ") + e.what(), DialogKind::Error);
    return;
  }
  if (!offer) {
    s.console.print("No updates available");
    if (manual)
      s.dialogs.message("No Updates Available",
                        "You're running the latest version (v" + s.version + ").",
                        DialogKind::Info);
    return;
  }

  // The version is the release manifest's own text.
  s.console.print("Update available: " + offer->current_version + " -> " +
                  log::bounded(offer->version));
  // Declining ends the check before anything is downloaded.
  if (!s.dialogs.confirm(
          "Update Available",
          "Update v" + offer->version + " is available. Would you like to install it now?",
          DialogKind::Info)) {
    s.console.print("User declined update");
    return;
  }
  s.console.print("User confirmed update, downloading and installing...");

  // Progress lines go to the console, and each report is emitted as an update-download-progress
  // event carrying downloaded, percentage and total. The lambdas capture s and progress by
  // reference, and both live only for this call.
  DownloadProgress progress({[&](const std::string& line) { s.console.print(line); },
                             [&](const ProgressReport& r) {
                               s.events.emit("update-download-progress",
                                             nlohmann::json{{"downloaded", r.downloaded},
                                                            {"percentage", r.percentage},
                                                            {"total", r.total}});
                             }});
  try {
    // A download or install failure is reported in a dialog whether or not the check was manual.
    updater->download_and_install(
        *offer,
        [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
          progress.on_chunk(chunk, total);
        },
        [&] { s.console.print("Update download completed, installing..."); });
  } catch (const std::exception& e) {
    s.console.eprint("Failed to download and install update: " + log::bounded(e.what()));
    s.dialogs.message("Update Error", std::string("Failed to install update: ") + e.what(),
                      DialogKind::Error);
    return;
  }
  s.console.print("Update installed successfully, preparing to restart...");
  s.dialogs.message("Update Complete",
                    "Update downloaded and installed successfully. The application will restart to "
                    "apply the update.",
                    DialogKind::Info);
  s.console.print("Restarting application...");
  // restart is optional; without it the function returns with the new executable already in place.
  if (s.restart) s.restart();
}

}  // namespace pelorin::desktop
