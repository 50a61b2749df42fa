#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "startup/service_mode.h"

namespace pelorin::desktop {

// Items the platform draws itself; the label is what the shell would show.
enum class StandardItem { None, Cut, Copy, Paste, SelectAll, Quit };

struct MenuItem {
  enum class Kind { Action, Separator, Standard };
  Kind kind = Kind::Action;
  std::string id;  // the menu event's identifier (Action only)
  std::string label;
  bool enabled = true;
  StandardItem standard = StandardItem::None;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// The application menu: submenus "Pelorin" and "Edit", the same in both modes.
std::vector<Submenu> app_menu();

struct TrayMenu {
  std::string tooltip;  // "Pelorin - embedded mode"
  std::vector<MenuItem> items;
};

// The tray, built once from the mode decided at start-up.
TrayMenu tray_menu(ServiceMode mode);

// Menu item identifiers.
namespace menu_id {
inline constexpr std::string_view check_updates = "check_updates";
inline constexpr std::string_view install_service = "install_service";
inline constexpr std::string_view uninstall_service = "uninstall_service";
inline constexpr std::string_view start_service = "start_service";
inline constexpr std::string_view stop_service = "stop_service";
inline constexpr std::string_view mode_indicator = "mode_indicator";
inline constexpr std::string_view show_window = "show_window";
}  // namespace menu_id

}  // namespace pelorin::desktop
