/*
 * Implements the Dialogs seam with QMessageBox on the GUI thread. show runs the box directly on
 * that thread, and from any other thread it waits on a blocking queued call. The chosen button is
 * mapped to a DialogAnswer.
 */
#include "app/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace pelorin::desktop::app {

namespace {

QMessageBox::Icon icon_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return QMessageBox::Warning;
    case DialogKind::Error:
      return QMessageBox::Critical;
    case DialogKind::Info:
      break;
  }
  return QMessageBox::Information;
}

// YesNo gives two buttons, and every other choice gives a single Ok button.
DialogAnswer show_here(const DialogRequest& request) {
  const auto buttons = request.buttons == DialogButtons::YesNo ? QMessageBox::Yes | QMessageBox::No
                                                               : QMessageBox::Ok;
  QMessageBox box(icon_of(request.kind), QString::fromStdString(request.title),
                  QString::fromStdString(request.message), buttons);
  box.setTextFormat(Qt::PlainText);  // texts from outside (error messages) are never markup
  switch (box.exec()) {
    case QMessageBox::Yes:
      return DialogAnswer::Yes;
    case QMessageBox::No:
      return DialogAnswer::No;
    case QMessageBox::Ok:
      return DialogAnswer::Ok;
    // Closing the box without pressing a button lands here as Closed.
    default:
      return DialogAnswer::Closed;
  }
}

}  // namespace

DialogAnswer MessageBoxes::show(const DialogRequest& request) {
  auto* app = QCoreApplication::instance();
  // Without an application no box can be shown, so Closed is returned.
  if (app == nullptr) return DialogAnswer::Closed;
  if (QThread::currentThread() == app->thread()) return show_here(request);
  DialogAnswer answer = DialogAnswer::Closed;
  // The caller blocks until the GUI thread has run the lambda, so the references it captures stay
  // valid.
  QMetaObject::invokeMethod(
      app, [&] { answer = show_here(request); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace pelorin::desktop::app
