/*
 * The test build of the developer-tools hooks. configure_devtools first strips every debugging
 * switch, then opens the DevTools protocol on loopback only when PELORIN_TEST_INSPECT_PORT names a
 * port that can be bound. attach_test_driver reads lines from standard input through a
 * QSocketNotifier on the GUI thread and passes each complete line to handle. handle acts on the
 * window, its menus, the tray icon or an open message box, and reports back on standard output
 * with lines that start with "test-driver:".
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/devtools.h"
#include "app/main_window.h"

namespace pelorin::desktop::app {

namespace {

// Probes by binding a loopback socket and closing it at once, so the port is left free for the
// engine to take.
bool bindable(uint16_t port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return free;
}

// The first port of a comma-separated list that can be bound now. After a restart the previous
// process's connections keep its port in TIME_WAIT, so a test offers more than one.
std::string free_port_of(const std::string& list) {
  // Items that are empty, longer than five characters or not all digits are skipped, so
  // "9222,,abc,9223" yields 9222 and then 9223.
  std::vector<uint16_t> ports;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    if (!item.empty() && item.size() < 6 &&
        item.find_first_not_of("0123456789") == std::string::npos) {
      ports.push_back(static_cast<uint16_t>(std::stoi(item)));
    }
    start = end + 1;
  }
  // The ports are tried in list order every 50 ms for up to 10 seconds. An empty result means no
  // port, and the caller then leaves debugging off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ports.empty() && std::chrono::steady_clock::now() < deadline) {
    for (uint16_t port : ports) {
      if (bindable(port)) return std::to_string(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace

// Test programs: PELORIN_TEST_INSPECT_PORT (a port, or a list to choose from) opens the DevTools
// protocol on 127.0.0.1 only.
void configure_devtools(int& argc, char** argv) {
  // The switches are stripped first, so the only debugging address the engine sees is the one set
  // below.
  strip_devtools_switches(argc, argv);
  const char* port = std::getenv("PELORIN_TEST_INSPECT_PORT");
  if (port == nullptr) return;
  const std::string chosen = free_port_of(port);
  if (chosen.empty()) return;
  const std::string address = "127.0.0.1:" + chosen;
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", address.c_str(), 1);
}

namespace {

void say(const std::string& line) {
  std::printf("test-driver: %s\n", line.c_str());
  std::fflush(stdout);
}

// Only a visible QMessageBox among the top-level widgets counts, and the first one found is used.
QMessageBox* open_dialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  }
  return nullptr;
}

// Entries are joined with "|", a separator shows as "-" and a disabled action is prefixed with
// "~", as in "Open|-|~Save".
std::string describe(const QMenu& menu) {
  std::string out;
  for (const QAction* action : menu.actions()) {
    if (!out.empty()) out += "|";
    if (action->isSeparator())
      out += "-";
    else {
      if (!action->isEnabled()) out += '~';
      out += action->text().toStdString();
    }
  }
  return out;
}

// A line that matches no command is ignored without any report.
void handle(MainWindow& window, const std::string& line) {
  if (line == "close") {
    window.close();
  } else if (line == "minimize") {
    window.showMinimized();
    say("minimized");
  } else if (line == "state") {
    say("state visible=" + std::to_string(window.isVisible()) +
        " minimized=" + std::to_string(window.isMinimized()) +
        " title=" + window.windowTitle().toStdString() + " size=" + std::to_string(window.width()) +
        "x" + std::to_string(window.height()) + " min=" + std::to_string(window.minimumWidth()) +
        "x" + std::to_string(window.minimumHeight()));
  } else if (line == "dialog") {
    QMessageBox* box = open_dialog();
    say(box ? "dialog " + box->windowTitle().toStdString() + " | " + box->text().toStdString()
            : "dialog none");
  } else if (line == "menus") {
    std::string out;
    for (const QAction* entry : window.menuBar()->actions()) {
      if (entry->menu())
        out += " [" + entry->text().toStdString() + ": " + describe(*entry->menu()) + "]";
    }
    say("menus" + out);
  } else if (line == "tray") {
    // Only the first tray icon child of the application is described.
    const auto icons = qApp->findChildren<QSystemTrayIcon*>();
    if (icons.isEmpty() || !icons.first()->contextMenu()) {
      say("tray none");
      return;
    }
    say("tray " + icons.first()->toolTip().toStdString() + " [" +
        describe(*icons.first()->contextMenu()) + "]");
  } else if (line == "activate") {
    window.activateWindow();
    say("activated");
  } else if (line.starts_with("trigger ")) {
    // "trigger File/Quit" looks for the menu "File" and then its item "Quit". The texts are
    // compared exactly as the actions hold them, mnemonic marks included.
    const std::string path = line.substr(8);
    const size_t slash = path.find('/');
    for (const QAction* entry : window.menuBar()->actions()) {
      if (!entry->menu() || entry->text().toStdString() != path.substr(0, slash)) continue;
      for (QAction* action : entry->menu()->actions()) {
        if (action->text().toStdString() == path.substr(slash + 1)) {
          action->trigger();
          say("triggered " + path);
          return;
        }
      }
    }
    say("no such item " + path);
  } else if (line.starts_with("answer ")) {
    QMessageBox* box = open_dialog();
    const QString wanted = QString::fromStdString(line.substr(7));
    if (box) {
      for (QAbstractButton* button : box->buttons()) {
        // Mnemonic ampersands are removed before comparing, so "answer Yes" matches a button
        // labelled "&Yes".
        if (button->text().remove('&') == wanted) {
          button->click();
          say("answered " + line.substr(7));
          return;
        }
      }
    }
    say("no such answer");
  }
}

}  // namespace

void attach_test_driver(MainWindow& window) {
  say("pid " + std::to_string(getpid()));
  // The notifier is parented to the window and is deleted with it.
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
  // The buffer is shared with the lambda and keeps a partial line between reads.
  auto buffer = std::make_shared<std::string>();
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier, buffer] {
    char chunk[256];
    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    // At end of input or on a read error the notifier is disabled, so it stops firing on a
    // descriptor that stays readable.
    if (count <= 0) {
      notifier->setEnabled(false);
      return;
    }
    buffer->append(chunk, static_cast<size_t>(count));
    // Every complete line in the buffer is handled in order, and any unfinished tail waits for the
    // next read.
    for (size_t end; (end = buffer->find('\n')) != std::string::npos;) {
      const std::string line = buffer->substr(0, end);
      buffer->erase(0, end + 1);
      handle(window, line);
    }
  });
}

}  // namespace pelorin::desktop::app
