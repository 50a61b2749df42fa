/*
 * Gives the page's script a QWebChannel object for calling shell commands and hearing shell
 * events. A call arrives through Bridge::invoke, is judged local or not from the page's real
 * address, and goes to the CommandHandler with a Reply. The Reply and emit_event may run on any
 * thread, but both post back to the Bridge's thread and are only then emitted as the settled and
 * emitted signals the script listens to. A QPointer guard in each posted call drops answers meant
 * for a Bridge that is gone.
 */
#include "app/bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QUrl>
#include <QWebEnginePage>

#include "app/page_scheme.h"

namespace pelorin::desktop::app {

bool is_local_content(const QUrl& url) {
  return url.scheme() == kPageScheme && url.host() == kPageHost && url.port() == -1 &&
         url.userInfo().isEmpty();
}

Bridge::Bridge(QWebEnginePage* page, QString window_label, CommandHandler handler, QObject* parent)
    : QObject(parent),
      page_(page),
      window_label_(std::move(window_label)),
      handler_(std::move(handler)) {}

void Bridge::invoke(const QString& id, const QString& command, const QString& args_json) {
  // The page's address is read here, on the GUI thread, when the call arrives: whatever the
  // script claims, only the built-in interface counts as local content.
  const bool local = page_ && is_local_content(page_->url());
  // The Invocation is built from copies, so the handler may keep it after this call returns.
  Invocation invocation{command.toStdString(), args_json.toStdString(), local,
                        window_label_.toStdString()};
  // The handler may answer long after this Bridge is destroyed, so the reply holds a guarded
  // pointer, not `this`.
  QPointer<Bridge> self(this);
  handler_(invocation, [self, id](bool ok, const std::string& text) {
    // The reply may run on a task thread. A queued call moves the emission onto the Bridge's
    // thread, and the text is converted to a QString before it is posted.
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, ok, text = QString::fromStdString(text)] {
          // The guard is checked again when the queued call runs, since the Bridge can be deleted
          // between posting and running.
          if (self) Q_EMIT self->settled(id, ok, text);
        },
        Qt::QueuedConnection);
  });
}

void Bridge::emit_event(const std::string& event, const std::string& payload_json) {
  QPointer<Bridge> self(this);
  // The call is queued even from the Bridge's own thread, so the event is emitted only after the
  // caller's current work returns.
  QMetaObject::invokeMethod(
      this,
      [self, event = QString::fromStdString(event),
       payload = QString::fromStdString(payload_json)] {
        if (self) Q_EMIT self->emitted(event, payload);
      },
      Qt::QueuedConnection);
}

QString bridge_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  channel_js.open(QIODevice::ReadOnly);
  // The resource is read whole and pasted inside the wrapper function, so its definitions stay
  // local to that function.
  const QString channel = QString::fromUtf8(channel_js.readAll());
  // qwebchannel.js is wrapped in our function so the page's globals gain only the two below.
  return QStringLiteral(R"JS((function () {
  'use strict';
  if (location.protocol !== 'pelorin:' || location.host !== 'app') return;
  if (window.__PELORIN_IPC__) return;
)JS") + channel +
         QStringLiteral(R"JS(
  var pending = new Map();
  var listeners = new Map();
  var documentKey = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  var nextId = 1;
  var bridge = new Promise(function (resolve) {
    function connect() {
      if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
      new QWebChannel(qt.webChannelTransport, function (channel) {
        var object = channel.objects.pelorinBridge;
        object.settled.connect(function (id, ok, text) {
          var call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          if (!ok) { call.reject(String(text)); return; }
          var value;
          try { value = JSON.parse(text); } catch (e) { call.reject('Invalid answer: ' + String(e)); return; }
          call.resolve(value);
        });
        object.emitted.connect(function (event, text) {
          var set = listeners.get(event);
          if (!set) return;
          var payload = null;
          try { payload = JSON.parse(text); } catch (e) { payload = null; }
          Array.from(set).forEach(function (handler) {
            try { handler(payload); } catch (e) { console.error(e); }
          });
        });
        resolve(object);
      });
    }
    connect();
  });

  function invoke(name, args) {
    var text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    if (text === undefined) text = '{}';
    var id = documentKey + ':' + nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      bridge.then(function (object) { object.invoke(id, String(name), text); });
    });
  }

  function listen(event, handler) {
    var key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return function unlisten() {
      var set = listeners.get(key);
      if (set) set.delete(handler);
    };
  }

  Object.defineProperty(window, '__PELORIN_DESKTOP__', { value: true, writable: false, configurable: false });
  Object.defineProperty(window, '__PELORIN_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
)JS");
}

}  // namespace pelorin::desktop::app
