/*
 * Runs the four background-service actions of the menus. Each action asks for confirmation where
 * it needs one, then hands its daemon operation to run_action. run_action holds the shared
 * service_operations mutex only while the operation runs. It then shows a "Success" or "Error"
 * dialog, with the mutex already released, so a result dialog left open does not hold up a page
 * command or another menu action waiting for that mutex.
 */
#include "menu/menu_actions.h"

#include <functional>
#include <string>

#include "seams/daemon_control.h"
#include "seams/dialogs.h"

namespace pelorin::desktop {
namespace {

// Only exceptions derived from std::exception become an "Error" dialog. Its text is the failure
// prefix plus what(), for example "Failed to stop: " followed by the operation's message.
void run_action(const MenuActionServices& s, const std::function<void()>& operation,
                const std::string& success, const std::string& failure) {
  try {
    {
      std::lock_guard one_at_a_time(s.service_operations);
      operation();
    }
    s.dialogs.message("Success", success, DialogKind::Info);
  } catch (const std::exception& e) {
    s.dialogs.message("Error", failure + e.what(), DialogKind::Error);
  }
}

}  // namespace

void install_service_from_menu(const MenuActionServices& s) {
  if (!s.dialogs.confirm("Install Service",
                         "Install Pelorin as a system service? It will start automatically and "
                         "run in the background.",
                         DialogKind::Info)) {
    return;
  }
  run_action(
      s, [&] { s.daemon.setup_daemon_service(s.events); },
      "Pelorin service installed successfully!", "Failed to install service: ");
}

void uninstall_service_from_menu(const MenuActionServices& s) {
  if (!s.dialogs.confirm("Uninstall Service",
                         "Uninstall Pelorin service? This will stop all running services.",
                         DialogKind::Warning)) {
    return;
  }
  // A failed stop is ignored, but a failed uninstall reaches run_action and is shown as "Failed to
  // uninstall: ...".
  run_action(
      s,
      [&] {
        try {
          s.daemon.stop_daemon_service();
        } catch (const std::exception&) {
          // A service that is not running cannot be stopped; uninstalling goes on.
        }
        s.daemon.uninstall_daemon_service();
      },
      "Pelorin service uninstalled successfully.", "Failed to uninstall: ");
}

// No confirmation. The null sink means the start emits no progress events.
void start_service_from_menu(const MenuActionServices& s) {
  run_action(
      s, [&] { s.daemon.start_daemon_service(nullptr); }, "Pelorin service started successfully.",
      "Failed to start service: ");
}

void stop_service_from_menu(const MenuActionServices& s) {
  if (!s.dialogs.confirm("Stop Service",
                         "Stop Pelorin service? All running services will be stopped.",
                         DialogKind::Warning)) {
    return;
  }
  run_action(
      s, [&] { s.daemon.stop_daemon_service(); }, "Pelorin service stopped successfully.",
      "Failed to stop: ");
}

}  // namespace pelorin::desktop
