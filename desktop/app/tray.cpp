#include "app/tray.h"

#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <cstdio>
#include <unistd.h>

#include "app/main_window.h"

namespace pelorin::desktop::app {

void install_menus(MainWindow& window, const std::string&) {
  QMenuBar* bar = window.menuBar();
  bar->clear();
  QMenu* pelorin = bar->addMenu(QStringLiteral("Pelorin"));
  pelorin->addAction(QStringLiteral("Check for Updates..."))->setObjectName(QStringLiteral("check_updates"));
  pelorin->addSeparator();
  pelorin->addAction(QStringLiteral("Install Pelorin Service"))->setObjectName(QStringLiteral("install_service"));
  pelorin->addAction(QStringLiteral("Uninstall Pelorin Service"))->setObjectName(QStringLiteral("uninstall_service"));
  pelorin->addAction(QStringLiteral("Start Pelorin Service"))->setObjectName(QStringLiteral("start_service"));
  pelorin->addAction(QStringLiteral("Stop Pelorin Service"))->setObjectName(QStringLiteral("stop_service"));
  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  for (auto action : {QWebEnginePage::Cut, QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll}) {
    edit->addAction(window.page()->action(action));
  }
}

Tray::Tray(const QIcon& icon, const std::string& mode, std::function<void()> show_window)
    : menu_(new QMenu), icon_(new QSystemTrayIcon(icon, this)) {
  const bool embedded = mode == "embedded";
  menu_->addAction(embedded ? QStringLiteral("Mode: Embedded ⚡") : QStringLiteral("Mode: External 🔗"))->setEnabled(false);
  menu_->addSeparator();
  if (embedded) {
    menu_->addAction(QStringLiteral("Install as Service"));
  } else {
    menu_->addAction(QStringLiteral("Start Service"));
    menu_->addAction(QStringLiteral("Stop Service"));
    menu_->addAction(QStringLiteral("Uninstall Service"));
  }
  menu_->addSeparator();
  QObject::connect(menu_->addAction(QStringLiteral("Show Window")), &QAction::triggered, this,
                   [show_window] { show_window(); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, [] {
    std::fflush(stdout);
    _exit(0);
  });
  icon_->setContextMenu(menu_);
  icon_->setToolTip(QString::fromStdString("Pelorin - " + mode + " mode"));
  QObject::connect(icon_, &QSystemTrayIcon::activated, this, [show_window](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_window();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
  else std::printf("⚠️ No system tray on this desktop; Pelorin runs without its tray icon\n");
}

Tray::~Tray() { delete menu_; }

}  // namespace pelorin::desktop::app
