/*
 * Owns the real daemon control and builds the update-check function for a Shell that is created
 * after it. attach then completes the wiring: the daemon gets an engine-slot hand-over, and the
 * update check gets a shell to restart.
 */
#include "wiring/system_services.h"

#include "daemon/slot_handover.h"
#include "shell/shell.h"
#include "updates/signed_updater.h"
#include "updates/update_check.h"

namespace pelorin::desktop {

SystemServices::SystemServices(Console& console, Dialogs& dialogs, EventSink& events, Clock& clock,
                               SystemDaemonSettings daemon, std::optional<UpdateSettings> updates)
    : console_(console),
      dialogs_(dialogs),
      events_(events),
      daemon_(clock, std::move(daemon)),
      updates_(std::move(updates)) {}

SystemServices::~SystemServices() = default;

std::function<void(bool)> SystemServices::update_check() {
  if (!updates_) return {};
  // Captures this, so the SystemServices must outlive the returned function; the settings are
  // copied when update_check is called.
  return [this, settings = *updates_](bool manual) {
    UpdateCheckServices services{console_, dialogs_, events_,
                                 [settings] { return std::make_unique<SignedUpdater>(settings); },
                                 [this] {
                                   // Before attach there is no shell, so the restart after an
                                   // update does nothing.
                                   if (shell_) shell_->restart();
                                 },
                                 settings.current_version};
    check_for_updates(services, manual);
  };
}

void SystemServices::attach(Shell& shell) {
  shell_ = &shell;
  // The hand-over is owned here and the daemon control receives only its raw pointer, so it lives
  // as long as this object.
  handover_ = std::make_unique<SlotHandover>(shell.engine_slot());
  daemon_.control().set_handover(handover_.get());
}

}  // namespace pelorin::desktop
