/*
 * Provides the main window's page, its view and the window itself. LockedPage admits only built-in
 * content and opens no new windows. PageView offers an editing-only context menu. MainWindow sizes
 * and centres itself from the settings and turns each close request into a callback.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScreen>

#include "app/bridge.h"

namespace pelorin::desktop::app {

// Every navigation, whether typed, linked or in a sub-frame, is checked against the built-in
// interface address.
bool LockedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return is_local_content(url);
}

// Returning null refuses the new window, so links that target a new window open nothing.
QWebEnginePage* LockedPage::createWindow(WebWindowType) {
  return nullptr;
}

void PageView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  for (auto action : {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut,
                      QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll}) {
    // The separator splits Undo and Redo from the clipboard actions.
    if (action == QWebEnginePage::Cut) menu.addSeparator();
    QAction* item = page()->action(action);
    // Actions that are disabled right now are left out, so the menu reflects the current selection
    // and focus.
    if (item->isEnabled()) menu.addAction(item);
  }
  // When nothing applies, no menu is shown at all.
  if (!menu.isEmpty()) menu.exec(event->globalPos());
}

// The page is parented to the view, so it is destroyed with the view.
MainWindow::MainWindow(QWebEngineProfile* profile, const context::WindowSettings& settings,
                       std::function<void()> on_close_request)
    : view_(new PageView(this)),
      page_(new LockedPage(profile, view_)),
      on_close_request_(std::move(on_close_request)) {
  setObjectName(QString::fromUtf8(settings.label.data(), settings.label.size()));
  setWindowTitle(QString::fromUtf8(settings.title.data(), settings.title.size()));
  view_->setPage(page_);
  setCentralWidget(view_);
  setMinimumSize(settings.min_width, settings.min_height);
  resize(settings.width, settings.height);
  // Centring uses the screen's available area, so docks and panels are left out when the centre is
  // found.
  if (QScreen* screen = this->screen(); screen && settings.centered) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void MainWindow::bring_forward(bool restore) {
  show();
  raise();
  activateWindow();
  // Only the minimised bit is cleared, so a maximised or full-screen state is kept.
  if (restore && isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The event is always ignored, so the window stays open, and whatever follows is up to the
  // callback.
  event->ignore();
  if (on_close_request_) on_close_request_();
}

}  // namespace pelorin::desktop::app
