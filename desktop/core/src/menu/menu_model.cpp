/*
 * Builds the menus as plain data. Three helpers make action, separator and standard items.
 * app_menu returns a fixed list that does not depend on the mode. tray_menu picks its service
 * entries from the mode. Nothing here reacts to a click: the ids set here are what
 * Shell::handle_menu_event compares against.
 */
#include "menu/menu_model.h"

namespace pelorin::desktop {
namespace {

// Action items are enabled unless told otherwise. They carry their id but no standard item.
MenuItem action(std::string_view id, std::string label, bool enabled = true) {
  return {MenuItem::Kind::Action, std::string(id), std::move(label), enabled, StandardItem::None};
}
MenuItem separator() {
  return {MenuItem::Kind::Separator, {}, {}, true, StandardItem::None};
}
// Standard items carry no id, so a click on one never reaches the id comparisons in the shell.
MenuItem standard(StandardItem item, std::string label) {
  return {MenuItem::Kind::Standard, {}, std::move(label), true, item};
}

}  // namespace

std::vector<Submenu> app_menu() {
  return {
      {"Pelorin",
       {action(menu_id::check_updates, "Check for Updates..."), separator(),
        action(menu_id::install_service, "Install Pelorin Service"),
        action(menu_id::uninstall_service, "Uninstall Pelorin Service"),
        action(menu_id::start_service, "Start Pelorin Service"),
        action(menu_id::stop_service, "Stop Pelorin Service")}},
      {"Edit",
       {standard(StandardItem::Cut, "Cut"), standard(StandardItem::Copy, "Copy"),
        standard(StandardItem::Paste, "Paste"), standard(StandardItem::SelectAll, "Select All")}},
  };
}

// The first entry is disabled and only shows the mode. External mode offers start, stop and
// uninstall; Embedded offers only install. For example, External gives indicator, separator, three
// service entries, separator, Show Window, separator, Quit.
TrayMenu tray_menu(ServiceMode mode) {
  TrayMenu tray;
  tray.tooltip = "Pelorin - " + std::string(to_text(mode)) + " mode";
  tray.items.push_back(
      action(menu_id::mode_indicator,
             mode == ServiceMode::Embedded ? "Mode: Embedded ⚡" : "Mode: External 🔗", false));
  tray.items.push_back(separator());
  if (mode == ServiceMode::External) {
    tray.items.push_back(action(menu_id::start_service, "Start Service"));
    tray.items.push_back(action(menu_id::stop_service, "Stop Service"));
    tray.items.push_back(action(menu_id::uninstall_service, "Uninstall Service"));
  } else {
    tray.items.push_back(action(menu_id::install_service, "Install as Service"));
  }
  tray.items.push_back(separator());
  tray.items.push_back(action(menu_id::show_window, "Show Window"));
  tray.items.push_back(separator());
  tray.items.push_back(standard(StandardItem::Quit, "Quit"));
  return tray;
}

}  // namespace pelorin::desktop
