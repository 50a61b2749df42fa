#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <string>
#include <vector>

#include "menu/menu_model.h"

class QSystemTrayIcon;
class QMenu;

namespace pelorin::desktop::app {

class MainWindow;

// Menu items call `clicked` with their identifier; the platform's standard items act on the
// web view (Edit) or call `quit` (the tray's Quit).
struct MenuHandlers {
  std::function<void(const std::string& id)> clicked;
  std::function<void()> quit;
};

// Draws the application menu into `window`'s menu bar.
void install_menus(MainWindow& window, const std::vector<Submenu>& menus,
                   const MenuHandlers& handlers);

// The tray icon with its menu. A desktop without a tray host shows no icon and the application
// runs on; only failing to build the tray itself is fatal (an exception).
class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(const QIcon& icon, const TrayMenu& model, MenuHandlers handlers, MainWindow& window);
  ~Tray() override;

 private:
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace pelorin::desktop::app
