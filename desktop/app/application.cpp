#include "app/application.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "app/app_context.h"
#include "app/bridge.h"
#include "app/dialogs.h"
#include "app/inspection.h"
#include "app/main_window.h"
#include "app/page_scheme.h"
#include "app/shell_link.h"
#include "app/signals.h"
#include "app/single_instance.h"
#include "app/tray.h"

namespace pelorin::desktop::app {

namespace {

QIcon application_icon(const AppContext& context) {
  QImage image = QImage::fromData(QByteArray::fromStdString(context.icon_png), "PNG");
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
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace

int run(int argc, char** argv) {
  register_page_scheme();
  const AppContext context = build_context_on_own_thread();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelorin"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.1"));
  QApplication::setDesktopFileName(QStringLiteral("com.vantyr.pelorin"));
  QApplication::setQuitOnLastWindowClosed(false);  // closing asks first; only shutdown ends us
  const QIcon icon = application_icon(context);
  QApplication::setWindowIcon(icon);

  QPointer<MainWindow> window;
  SingleInstance single_instance([&window] {
    if (window) window->bring_forward(true);
  });
  if (!single_instance.claim()) {
    std::printf("Pelorin is already running; its window was brought forward\n");
    return 0;
  }

  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(&app));

  window = new MainWindow(profile, [] {
    std::thread([] {
      if (GuiDialogs::ask("Confirm Exit", "Are you sure you want to close Pelorin? This will stop all running services.",
                          DialogKind::Warning)) {
        graceful_shutdown("user confirmation");
      }
    }).detach();
  });
  window->setWindowIcon(icon);

  Bridge* bridge = nullptr;
  ShellLink* shell_link = nullptr;

  // The restart: the engine stops (bounded), the single-instance socket is freed, our own
  // executable starts detached, and only then does this process end.
  auto restart = [&shell_link, &single_instance, &app] {
    std::thread([&shell_link, &single_instance, &app] {
      if (!shell_link->stop_engine(std::chrono::seconds(10))) {
        std::fprintf(stderr, "⚠️ The engine did not stop within 10 s; restarting anyway\n");
      }
      QMetaObject::invokeMethod(
          &app,
          [&single_instance] {
            single_instance.release();
            QStringList arguments = QCoreApplication::arguments();
            const QString program = QCoreApplication::applicationFilePath();
            arguments.removeFirst();
            if (!QProcess::startDetached(program, arguments)) {
              std::fprintf(stderr, "❌ Failed to start %s again\n", program.toLocal8Bit().constData());
            }
            std::printf("Restarting Pelorin\n");
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
          },
          Qt::BlockingQueuedConnection);
    }).detach();
  };
  ShellLink shell({
      .emit_event = [&bridge](const std::string& event, const std::string& payload) {
        if (bridge) bridge->emit_event(event, payload);
      },
      .show_error = [](const std::string& title, const std::string& text) {
        std::thread([title, text] { GuiDialogs::message(title, text, DialogKind::Error); }).detach();
      },
      .restart = restart,
  });
  shell_link = &shell;

  bridge = new Bridge(window->page(), QString::fromStdString(context.window_label),
                      [&shell](const Invocation& invocation, Reply reply) { shell.invoke(invocation, std::move(reply)); },
                      &app);
  QWebChannel channel;
  channel.registerObject(QStringLiteral("pelorinBridge"), bridge);
  window->page()->setWebChannel(&channel, QWebEngineScript::MainWorld);
  inject_bridge(window->page());
  window->page()->load(QUrl(QStringLiteral("pelorin://app/")));
  window->show();
  attach_test_driver(*window);

  // Setup, in order: the start-up task, the signal task, the menus, the tray.
  shell.start();
  start_signal_task();
  install_menus(*window, shell.service_mode());
  Tray tray(icon, shell.service_mode(), [&window] {
    if (window) window->bring_forward(false);
  });

  return app.exec();
}

}  // namespace pelorin::desktop::app
