#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace pelorin::desktop::app {

// The window's page scheme: "pelorin://app/..." answered from the built-in interface files.
inline constexpr char kPageScheme[] = "pelorin";
inline constexpr char kPageHost[] = "app";

// Must run before QApplication exists.
void register_page_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace pelorin::desktop::app
