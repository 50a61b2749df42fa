/*
 * Shows the static GuiDialogs question and message boxes on the GUI thread. A call made on that
 * thread shows the box directly, and a call from another thread waits for the answer through a
 * blocking queued call.
 */
#include "app/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace pelorin::desktop::app {

namespace {

QMessageBox::Icon icon_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning: return QMessageBox::Warning;
    case DialogKind::Error: return QMessageBox::Critical;
    case DialogKind::Info: break;
  }
  return QMessageBox::Information;
}

// The returned value is the StandardButton the user pressed, as given by exec.
int show(const std::string& title, const std::string& text, DialogKind kind, QMessageBox::StandardButtons buttons) {
  // Texts from outside (error messages) are shown as plain text, never as markup.
  QMessageBox box(icon_of(kind), QString::fromStdString(title), QString::fromStdString(text), buttons);
  box.setTextFormat(Qt::PlainText);
  box.setObjectName(QStringLiteral("pelorin-dialog"));
  return box.exec();
}

int on_gui_thread(const std::string& title, const std::string& text, DialogKind kind,
                  QMessageBox::StandardButtons buttons) {
  auto* app = QCoreApplication::instance();
  // Without an application no box can be shown, so NoButton is returned and ask then yields false.
  if (app == nullptr) return QMessageBox::NoButton;
  if (QThread::currentThread() == app->thread()) return show(title, text, kind, buttons);
  int answer = QMessageBox::NoButton;
  // The captured references stay valid because the calling thread blocks until the GUI thread has
  // run the lambda.
  QMetaObject::invokeMethod(app, [&] { answer = show(title, text, kind, buttons); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace

bool GuiDialogs::ask(const std::string& title, const std::string& text, DialogKind kind) {
  return on_gui_thread(title, text, kind, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void GuiDialogs::message(const std::string& title, const std::string& text, DialogKind kind) {
  on_gui_thread(title, text, kind, QMessageBox::Ok);
}

}  // namespace pelorin::desktop::app
