#pragma once

#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

#include "app_context.h"

namespace pelorin::desktop::app {

// The page of the window `main`: it stays on the built-in interface. Navigation anywhere else
// and new windows are refused, so no outside document ever reaches the bridge.
class LockedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// The web view with a context menu of editing actions only.
class PageView : public QWebEngineView {
  Q_OBJECT
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `on_close_request` runs on every close request; the window stays open whatever follows.
  MainWindow(QWebEngineProfile* profile, const context::WindowSettings& settings,
             std::function<void()> on_close_request);

  PageView* view() const { return view_; }
  LockedPage* page() const { return page_; }

  // Show, take the focus, and leave the minimised state when `restore`.
  void bring_forward(bool restore);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  PageView* view_;
  LockedPage* page_;
  std::function<void()> on_close_request_;
};

}  // namespace pelorin::desktop::app
