/*
 * Builds Qt menus from the menu model for both the window's menu bar and the tray icon. fill turns
 * each item into a separator, an action that reports its id through the clicked handler, or a
 * standard entry. A standard entry either triggers the matching web-view edit action on the main
 * window's page or calls the quit handler. install_menus rebuilds the bar from scratch; Tray owns
 * its context menu and shows the icon only when a tray host exists.
 */
#include "app/tray.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <cstdio>
#include <stdexcept>

#include "app/main_window.h"

namespace pelorin::desktop::app {

namespace {

void fill(QMenu& menu, const std::vector<MenuItem>& items, const MenuHandlers& handlers,
          MainWindow& window) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        menu.addSeparator();
        break;
      case MenuItem::Kind::Action: {
        // The lambda captures the handler and the id by value, so the item vector need not outlive
        // the menu.
        QAction* action = menu.addAction(QString::fromStdString(item.label));
        action->setObjectName(QString::fromStdString(item.id));
        action->setEnabled(item.enabled);
        QObject::connect(action, &QAction::triggered, &menu,
                         [clicked = handlers.clicked, id = item.id] { clicked(id); });
        break;
      }
      case MenuItem::Kind::Standard: {
        // Stays NoWebAction for Quit and None, so the block after the switch adds no web action
        // for them; Quit adds its own entry instead.
        QWebEnginePage::WebAction web = QWebEnginePage::NoWebAction;
        switch (item.standard) {
          case StandardItem::Cut:
            web = QWebEnginePage::Cut;
            break;
          case StandardItem::Copy:
            web = QWebEnginePage::Copy;
            break;
          case StandardItem::Paste:
            web = QWebEnginePage::Paste;
            break;
          case StandardItem::SelectAll:
            web = QWebEnginePage::SelectAll;
            break;
          case StandardItem::Quit: {
            QAction* quit = menu.addAction(QString::fromStdString(item.label));
            QObject::connect(quit, &QAction::triggered, &menu,
                             [quit_handler = handlers.quit] { quit_handler(); });
            break;
          }
          case StandardItem::None:
            break;
        }
        if (web != QWebEnginePage::NoWebAction) {
          QAction* action = menu.addAction(QString::fromStdString(item.label));
          // The window is the connection's context, so the connection ends if the window is
          // destroyed before the menu.
          QObject::connect(action, &QAction::triggered, &window,
                           [&window, web] { window.page()->triggerAction(web); });
        }
        break;
      }
    }
  }
}

}  // namespace

void install_menus(MainWindow& window, const std::vector<Submenu>& menus,
                   const MenuHandlers& handlers) {
  QMenuBar* bar = window.menuBar();
  // Clearing first makes a repeated call replace the menus instead of appending to them.
  bar->clear();
  for (const Submenu& submenu : menus) {
    fill(*bar->addMenu(QString::fromStdString(submenu.title)), submenu.items, handlers, window);
  }
}

Tray::Tray(const QIcon& icon, const TrayMenu& model, MenuHandlers handlers, MainWindow& window)
    : QObject(qApp), menu_(new QMenu), icon_(new QSystemTrayIcon(this)) {
  // A null icon is the one fatal case, raised before any menu is filled or anything is shown.
  if (icon.isNull()) throw std::runtime_error("the tray needs the application icon");
  fill(*menu_, model.items, handlers, window);
  icon_->setIcon(icon);
  icon_->setContextMenu(menu_);
  icon_->setToolTip(QString::fromStdString(model.tooltip));
  QObject::connect(icon_, &QSystemTrayIcon::activated, this,
                   [clicked = handlers.clicked](QSystemTrayIcon::ActivationReason reason) {
                     // Only a plain click acts, reported as the show-window menu id; other
                     // activation reasons are ignored here.
                     if (reason == QSystemTrayIcon::Trigger)
                       clicked(std::string(menu_id::show_window));
                   });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_->show();
  } else {
    std::printf("⚠️ No system tray on this desktop; Pelorin runs without its tray icon\n");
    std::fflush(stdout);
  }
}

Tray::~Tray() {
  delete menu_;
}

}  // namespace pelorin::desktop::app
