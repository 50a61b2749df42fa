#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <string>

class QSystemTrayIcon;
class QMenu;

namespace pelorin::desktop::app {

class MainWindow;

// The application menu bar of `window`.
void install_menus(MainWindow& window, const std::string& mode);

// The tray icon and its menu. A desktop without a tray host shows no icon; the application
// runs on without it.
class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(const QIcon& icon, const std::string& mode, std::function<void()> show_window);
  ~Tray() override;

 private:
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace pelorin::desktop::app
