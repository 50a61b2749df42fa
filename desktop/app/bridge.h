#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QWebEnginePage;

namespace pelorin::desktop::app {

// One command from the page, as the shell judges it.
struct Invocation {
  std::string command;
  std::string args_json;     // one JSON object of named arguments
  bool local_content;        // the page is the built-in interface (pelorin://app)
  std::string window_label;  // "main"
};

// Settles one invocation, from any thread: ok with a JSON value, or a plain refusal text.
using Reply = std::function<void(bool ok, const std::string& text)>;
using CommandHandler = std::function<void(const Invocation&, Reply)>;

// The object the page's script reaches over QWebChannel. Values cross as JSON text both ways.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QWebEnginePage* page, QString window_label, CommandHandler handler,
         QObject* parent = nullptr);

  // Called by the page's script.
  // `id` is the script's own text, unique per document, so an answer to a call from a document
  // since replaced never settles a call of the new one.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args_json);

  // Sends an event to the page's listeners; safe from any thread.
  void emit_event(const std::string& event, const std::string& payload_json);

 Q_SIGNALS:
  void settled(const QString& id, bool ok, const QString& text);
  void emitted(const QString& event, const QString& payload_json);

 private:
  QPointer<QWebEnginePage> page_;
  QString window_label_;
  CommandHandler handler_;
};

// The script injected into the window's documents: the page's desktop flag and its
// invoke/listen bridge (the contract written in ui/bridge/contract.ts).
QString bridge_script();

// True when `url` is the built-in interface.
bool is_local_content(const QUrl& url);

}  // namespace pelorin::desktop::app
