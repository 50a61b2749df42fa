#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/command_table.h"
#include "menu/menu_model.h"
#include "startup/service_mode.h"

namespace pelorin::desktop {

class Console;
class EventSink;
class Dialogs;
class Clock;
class DaemonControl;
class EngineSlot;
class ShutdownCoordinator;

// Everything the shell needs from outside. References must outlive the Shell.
struct ShellServices {
  Console& console;
  EventSink& events;
  Dialogs& dialogs;
  Clock& clock;
  DaemonControl& daemon;
  // The embedded engine's slot, which the start-up task fills.
  EngineSlot& slot;
  // Every way out of the process.
  ShutdownCoordinator& shutdown;
  // The update check (manual = true from the menu); empty means no updater in this build.
  std::function<void(bool manual)> check_for_updates;
};

// The desktop shell without its drawing: every decision of the application lives behind
// this object; the Qt layer and the headless driver only forward to it. The composition root
// (wiring/desktop_root.h) builds it.
//
//   Shell& shell = root.shell();
//   shell.setup();                    // detects the mode (blocking), starts the start-up task
//   shell.commands().invoke(...);     // the page's commands
//   shell.handle_menu_event(id);      // a click on either menu
//   shell.request_close();            // the main window asked to close
//   shell.on_signal(SIGTERM);         // from the signal handler
class Shell {
 public:
  explicit Shell(ShellServices services);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Detects the mode (blocking until known), stores it, starts the start-up task (which waits
  // 200 ms first) and the start-up update check. Call once.
  void setup();
  ServiceMode mode() const;

  CommandTable& commands();

  std::vector<Submenu> app_menu() const;
  TrayMenu tray_menu() const;
  // A click on an item of either menu: the tray's handling first (its "tray:" event), then the
  // application menu's (the action, on a task of its own). True when the main window is to be
  // shown and focused (the tray's "Show Window").
  bool handle_menu_event(std::string_view id);

  // The main window asked to close: the "Confirm Exit" question on a task; Yes shuts down.
  void request_close();
  // SIGINT or SIGTERM arrived: the line, then shutdown; a second signal exits at once.
  void on_signal(int signal_number);
  // The tray's Quit: shutdown without the question.
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::desktop
