/*
 * Starts the desktop application and runs its event loop until the shell ends the process. The
 * context is built first on its own thread, then the Qt application is created and the
 * single-instance claim is made; a second copy only brings the first one's window forward and
 * returns. The console, bridge-event, dialog and process seams are handed to DesktopRoot, which
 * provides the shell. The web window is then wired to the shell: page calls arrive as Bridge
 * invocations and run shell commands, and shell events go back through BridgeEvents. Shell setup,
 * the signal task, the menus and the tray come last, just before app.exec().
 */
#include "app/application.h"

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/context_thread.h"
#include "app/devtools.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/page_scheme.h"
#include "app/single_instance.h"
#include "app/tray.h"
#include "runtime/detached_start.h"
#include "runtime/stop_signals.h"
#include "seams/event_sink.h"
#include "seams/process_control.h"
#include "seams/std_console.h"
#include "shell/shell.h"
#include "updates/update_settings.h"
#include "wiring/desktop_root.h"

namespace pelorin::desktop::app {

namespace {

QIcon application_icon(const WindowContext& context) {
  QImage image = QImage::fromData(QByteArray::fromStdString(context.icon_png), "PNG");
  // The replacement is a plain 512-pixel square in one colour, so the window and tray still get an
  // icon.
  if (image.isNull()) {  // a build without the web interface carries no icon file
    image = QImage(512, 512, QImage::Format_RGBA8888);
    image.fill(QColor(0x0f, 0x76, 0x6e));
  }
  return QIcon(QPixmap::fromImage(image));
}

void inject_bridge(QWebEnginePage* page) {
  QWebEngineScript script;
  script.setName(QStringLiteral("pelorin-bridge"));
  script.setSourceCode(bridge_script());
  // Injecting at DocumentCreation runs the bridge script before the page's own scripts. It goes
  // into the main world, the same world the web channel is set on, and not into subframes.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

// Events reach the page's listeners through the bridge.
class BridgeEvents final : public EventSink {
 public:
  void attach(Bridge* bridge) { bridge_ = bridge; }
  // Events emitted before attach are dropped. The pointer is atomic, so emit may read it from any
  // thread.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (Bridge* bridge = bridge_.load()) bridge->emit_event(std::string(event), payload.dump());
  }

 private:
  std::atomic<Bridge*> bridge_{nullptr};
};

// The process's end, after the shell has stopped the engine. A restart frees the
// single-instance socket before the new instance starts, so the new one becomes the instance.
class QtProcess final : public ProcessControl {
 public:
  explicit QtProcess(SingleInstance& single_instance) : single_instance_(single_instance) {}

  // The window to take away when an exit begins; set once it exists.
  void set_window(QPointer<MainWindow> window) { window_ = std::move(window); }

  void hide_window() override {
    // The hide is queued onto the application's thread. The QPointer copy becomes null if the
    // window has been deleted, and then nothing happens.
    QMetaObject::invokeMethod(
        qApp,
        [window = window_] {
          if (window) window->hide();
        },
        Qt::QueuedConnection);
  }

  void exit(int status) override {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips destructors and atexit handlers, so the stdio buffers are flushed by hand first.
    _exit(status);
  }

  void restart() override {
    auto relaunch = [this] {
      // Releasing the socket before the launch lets the new process claim the instance.
      single_instance_.release();
      std::vector<std::string> argv{QCoreApplication::applicationFilePath().toStdString()};
      for (const QString& argument : QCoreApplication::arguments().mid(1))
        argv.push_back(argument.toStdString());
      start_new_instance(argv);
    };
    // The relaunch runs on the GUI thread: directly when already there, otherwise through a
    // blocking queued call, so exit(0) follows only after start_new_instance has returned.
    if (QThread::currentThread() == qApp->thread())
      relaunch();
    else
      QMetaObject::invokeMethod(qApp, relaunch, Qt::BlockingQueuedConnection);
    exit(0);
  }

 private:
  SingleInstance& single_instance_;
  QPointer<MainWindow> window_;
};

}  // namespace

int run(int argc, char** argv) {
  // Runs before QApplication is constructed, as Qt WebEngine requires for custom URL schemes.
  register_page_scheme();
  const WindowContext context = build_context_on_own_thread();
  const auto& settings = context.window;

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelorin"));
  QApplication::setApplicationVersion(
      QString::fromUtf8(context::version().data(), context::version().size()));
  QApplication::setDesktopFileName(
      QString::fromUtf8(context::identifier.data(), context::identifier.size()));
  QApplication::setQuitOnLastWindowClosed(false);  // closing asks first; only the shell ends us
  const QIcon icon = application_icon(context);
  QApplication::setWindowIcon(icon);

  QPointer<MainWindow> window;
  SingleInstance single_instance([&window] {
    if (window) window->bring_forward(true);
  });
  // A second copy shows no window and exits with status 0.
  if (!single_instance.claim()) {
    std::printf("Pelorin is already running; its window was brought forward\n");
    return 0;
  }

  StdConsole console;
  BridgeEvents events;
  MessageBoxes dialogs;
  QtProcess process(single_instance);
  DesktopRoot root({console, events, dialogs, process},
                   {SystemDaemonSettings{own_executable_dir(), own_executable_dir(), std::nullopt},
                    context_update_settings()});
  Shell& shell = root.shell();

  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  // The handler is parented to app, so Qt deletes it with the application.
  profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(&app));
  // Closing the window only asks the shell; the window does not close itself.
  window = new MainWindow(profile, settings, [&shell] { shell.request_close(); });
  window->setWindowIcon(icon);
  process.set_window(window);

  auto* bridge = new Bridge(
      window->page(), QString::fromUtf8(settings.label.data(), settings.label.size()),
      [&shell](const Invocation& invocation, Reply reply) {
        // The args are parsed without exceptions. Bad JSON yields a discarded value and an error
        // reply, and the command is not invoked.
        nlohmann::json args = nlohmann::json::parse(invocation.args_json, nullptr, false);
        if (args.is_discarded()) return reply(false, "Invalid arguments: not JSON");
        shell.commands().invoke(invocation.command, std::move(args),
                                Caller{invocation.window_label, invocation.local_content},
                                [reply = std::move(reply)](CommandResult result) {
                                  // Success values are sent as JSON text, and failures as the
                                  // plain error string.
                                  reply(result.ok, result.ok ? result.value.dump() : result.error);
                                });
      },
      &app);
  // Events emitted before this point reach no page.
  events.attach(bridge);
  // The channel lives on run's stack and so lasts as long as app.exec() below.
  QWebChannel channel;
  channel.registerObject(QStringLiteral("pelorinBridge"), bridge);
  window->page()->setWebChannel(&channel, QWebEngineScript::MainWorld);
  inject_bridge(window->page());
  window->page()->load(QUrl(QStringLiteral("pelorin://app/")));
  window->show();
  attach_test_driver(*window);

  // Setup, in order: mode and start-up task (the shell), the signal task, the application menu,
  // the tray with its handler before the application menu's.
  shell.setup();
  start_signal_task([&shell](int number) { shell.on_signal(number); });
  const MenuHandlers handlers{
      .clicked =
          [&shell, &window](const std::string& id) {
            if (shell.handle_menu_event(id) && window) window->bring_forward(false);
          },
      .quit = [&shell] { shell.quit(); },
  };
  try {
    install_menus(*window, shell.app_menu(), handlers);
    // The tray is never deleted; it lasts as long as the process.
    new Tray(icon, shell.tray_menu(), handlers, *window);  // lives with the application
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.what());
    std::fflush(stderr);
    // Any failure installing the menus or tray ends the process with status 1 before the event
    // loop starts.
    _exit(1);
  }

  return app.exec();
}

}  // namespace pelorin::desktop::app
