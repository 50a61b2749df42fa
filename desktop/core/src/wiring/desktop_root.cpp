/*
 * Builds every part of the desktop shell inside one Parts object. The update check is wired to the
 * shutdown coordinator for restarts, and the shell gets either the system daemon's control or an
 * unavailable daemon control. Members are constructed in declaration order and destroyed in
 * reverse, which lets each initializer use earlier members and tears the shell down first.
 */
#include "wiring/desktop_root.h"

#include "daemon/slot_handover.h"
#include "engine_slot/engine_slot.h"
#include "seams/clock.h"
#include "seams/daemon_control.h"
#include "shell/shell.h"
#include "shutdown/shutdown_coordinator.h"
#include "updates/signed_updater.h"
#include "updates/update_check.h"

namespace pelorin::desktop {
namespace {

// Returns an empty function when no update settings are given. Each call builds a fresh
// SignedUpdater from the copied settings, so invalid settings surface as a failed check rather
// than at construction; shutdown is held by reference and must outlive the returned function.
std::function<void(bool)> update_check(const FrontEnd& front, ShutdownCoordinator& shutdown,
                                       const std::optional<UpdateSettings>& settings) {
  if (!settings) return {};
  return [front, &shutdown, settings = *settings](bool manual) {
    check_for_updates({front.console, front.dialogs, front.events,
                       [settings] { return std::make_unique<SignedUpdater>(settings); },
                       [&shutdown] { shutdown.restart(); }, settings.current_version},
                      manual);
  };
}

}  // namespace

// In construction order: each part uses only those above it, and the shell, whose tasks use
// them all, goes first.
struct DesktopRoot::Parts {
  Parts(FrontEnd front, const RootSettings& settings)
      : shutdown(front.console, front.process, slot),
        handover(slot),
        system_daemon(settings.service_control
                          ? std::optional<SystemDaemon>(std::in_place, clock,
                                                        *settings.service_control, &handover)
                          : std::nullopt),
        shell({front.console, front.events, front.dialogs, clock, daemon(), slot, shutdown,
               update_check(front, shutdown, settings.updates)}) {}

  // Called from shell's initializer, which works only because system_daemon is declared, and so
  // constructed, before shell.
  DaemonControl& daemon() {
    if (system_daemon) return system_daemon->control();
    return no_daemon;
  }

  SteadyClock clock;
  EngineSlot slot;
  ShutdownCoordinator shutdown;
  SlotHandover handover;
  UnavailableDaemonControl no_daemon;
  std::optional<SystemDaemon> system_daemon;
  Shell shell;
};

// front is copied, but it holds only references, so the objects behind it must outlive the root.
DesktopRoot::DesktopRoot(FrontEnd front, RootSettings settings)
    : parts_(std::make_unique<Parts>(front, settings)) {}

// Defined here, where Parts is a complete type, so the unique_ptr can destroy it.
DesktopRoot::~DesktopRoot() = default;

Shell& DesktopRoot::shell() {
  return parts_->shell;
}

}  // namespace pelorin::desktop
