/*
 * Puts the shell together. Impl owns the task pool, the command table, the config saver, the slot
 * waits and the mutex that allows one service operation at a time, and it registers every page
 * command. setup detects the mode, marks it stored, then starts the start-up task and the optional
 * update check on the pool. Menu events, close requests, signals and quit each become a pool task,
 * so the GUI thread and the signal task never block on a dialog or on shutdown.
 */
#include "shell/shell.h"

#include <mutex>
#include <optional>

#include "common/error.h"
#include "config_commands/config_commands.h"
#include "config_commands/config_saver.h"
#include "config_commands/lan_ip.h"
#include "engine_slot/engine_slot.h"
#include "engine_slot/slot_waits.h"
#include "menu/menu_actions.h"
#include "reset/reset_database.h"
#include "runtime/task_pool.h"
#include "seams/daemon_control.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "service/embedded_service.h"
#include "shutdown/shutdown_coordinator.h"
#include "startup/initialize_service.h"

namespace pelorin::desktop {
namespace {

// As long as a setup waits for the start-up task (SlotHandover); the page asks again after it.
constexpr std::chrono::seconds kRuntimeConfigWait{15};

}  // namespace

struct Shell::Impl {
  // The command table judges readiness with state_ready, so a command that lists Mode or Service
  // waits until setup or the start-up task has stored that state. The restart the commands ask for
  // goes through the shutdown coordinator.
  explicit Impl(ShellServices s)
      : services(std::move(s)),
        slot(services.slot),
        shutdown(services.shutdown),
        commands(pool, [this](Param p) { return state_ready(p); }),
        slot_waits(slot, pool, kRuntimeConfigWait) {
    add_commands();
    commands.set_restart([this] { shutdown.restart(); });
  }

  // Mode counts as ready once setup has set mode_stored. Service counts as ready once the slot is
  // stored. Any other parameter, App or Config, counts as ready at once.
  bool state_ready(Param param) const {
    if (param == Param::Mode) return mode_stored.load();
    if (param == Param::Service) return slot.stored();
    return true;
  }

  ServiceMode current_mode() const { return mode.load(); }

  // Hands the menu actions the same service_operations mutex that daemon_operation locks. A page
  // command and a menu action therefore never run a service operation at the same time.
  MenuActionServices menu_services() {
    return {services.dialogs, services.daemon, services.events, service_operations};
  }

  template <class Fn>
  void daemon_operation(Fn&& fn) {
    std::lock_guard one_at_a_time(service_operations);
    fn();
  }

  void add_commands();

  ShellServices services;
  EngineSlot& slot;
  ShutdownCoordinator& shutdown;
  ConfigSaver saver;
  std::mutex service_operations;
  // Reads Embedded until setup stores the detected mode. mode_stored tells readers whether this
  // value is the detected one yet.
  std::atomic<ServiceMode> mode{ServiceMode::Embedded};
  std::atomic<bool> mode_stored{false};
  CommandTable commands;
  SlotWaits slot_waits;
  // Last, so it is destroyed first: its tasks use the members above until it has joined them.
  TaskPool pool;
};

void Shell::Impl::add_commands() {
  using nlohmann::json;
  auto& d = services.daemon;
  // Runs on the caller's thread. The answer is the address as a string, or null when get_lan_ip
  // finds none.
  commands.add({"get_lan_ip", Execution::Sync, {}, [](const CommandCall&) -> json {
                  auto address = get_lan_ip();
                  return address ? json(*address) : json(nullptr);
                }});
  commands.add(
      {"get_service_mode", Execution::Async, {Param::Mode}, [this](const CommandCall&) -> json {
         return to_text(current_mode());
       }});
  // Deferred: it waits for the start-up task, in one wait with every other such call, so
  // neither the caller's thread nor a worker per call is held up.
  commands.add({.name = "get_runtime_config",
                .execution = Execution::Deferred,
                .answer_later = [this](const CommandCall&, Responder respond) {
                  get_runtime_config(slot, slot_waits, std::move(respond));
                }});
  commands.add({"setup_daemon_service",
                Execution::Async,
                {Param::App},
                [this, &d](const CommandCall&) -> json {
                  daemon_operation([&] { d.setup_daemon_service(services.events); });
                  return nullptr;
                }});
  // The answer is an object such as {"installed": true, "running": false}, built from one status
  // check.
  commands.add({"check_service_status", Execution::Async, {}, [&d](const CommandCall&) -> json {
                  auto status = d.check_service_status();
                  nlohmann::ordered_json answer{{"installed", status.installed},
                                                {"running", status.running}};
                  return json::parse(answer.dump());
                }});
  // The same steps as the menu's uninstall. A failed stop is ignored, and only a failed uninstall
  // reaches the page as an error.
  commands.add(
      {"cleanup_daemon_service", Execution::Async, {}, [this, &d](const CommandCall&) -> json {
         daemon_operation([&] {
           try {
             d.stop_daemon_service();
           } catch (const std::exception&) {
             // Already stopped: uninstalling goes on.
           }
           d.uninstall_daemon_service();
         });
         return nullptr;
       }});
  commands.add({"reset_pelorin_database",
                Execution::Async,
                {Param::Service},
                [this](const CommandCall&) -> json {
                  // Listing Param::Service keeps this waiting until the start-up task has stored
                  // the slot; only then can reset_pelorin_database lock the slot.
                  reset_pelorin_database(slot, services.console);
                  return nullptr;
                }});
  commands.add(
      {"stop_daemon_service_cmd", Execution::Async, {}, [this, &d](const CommandCall&) -> json {
         daemon_operation([&] { d.stop_daemon_service(); });
         return nullptr;
       }});
  commands.add(
      {"start_daemon_service_cmd", Execution::Async, {}, [this, &d](const CommandCall&) -> json {
         daemon_operation([&] { d.start_daemon_service(nullptr); });
         return nullptr;
       }});
  commands.add({"get_pelorin_configuration",
                Execution::Async,
                {Param::Mode, Param::Service},
                [this](const CommandCall&) -> json {
                  return get_pelorin_configuration(current_mode(), slot);
                }});
  commands.add({"save_pelorin_configuration",
                Execution::Async,
                {Param::Config, Param::Mode, Param::Service},
                [this](const CommandCall& call) -> json {
                  // nlohmann's at() throws when the call has no "config" argument, so a save
                  // without one fails before anything is written.
                  save_pelorin_configuration(call.args.at("config"), current_mode(), saver);
                  return nullptr;
                }});
}

Shell::Shell(ShellServices services) : impl_(std::make_unique<Impl>(std::move(services))) {}

Shell::~Shell() = default;

void Shell::setup() {
  auto& i = *impl_;
  // The mode is stored before mode_stored is set. A command that sees mode_stored as true then
  // also sees the detected mode, not the default.
  i.mode.store(detect_service_mode(i.services.daemon));
  i.mode_stored.store(true);
  auto mode = i.mode.load();
  // The task holds a reference to Impl. The pool, declared last, is destroyed first and joins the
  // task, so that reference stays valid.
  i.pool.spawn([&i, mode] {
    initialize_service({i.services.console, i.services.events, i.services.dialogs, i.services.clock,
                        i.services.daemon, i.slot},
                       mode);
  });
  if (i.services.check_for_updates) {
    // The start-up check passes false; the menu's Check for Updates passes true.
    i.pool.spawn([check = i.services.check_for_updates] { check(false); });
  }
}

ServiceMode Shell::mode() const {
  return impl_->current_mode();
}

CommandTable& Shell::commands() {
  return impl_->commands;
}

std::vector<Submenu> Shell::app_menu() const {
  return desktop::app_menu();
}

TrayMenu Shell::tray_menu() const {
  return desktop::tray_menu(impl_->current_mode());
}

// One id can trigger both handlers. For example, "stop_service" emits
// "tray:stop_service_requested" and also starts stop_service_from_menu, which returns false. The
// result is true only for "show_window", and the caller then shows the window.
bool Shell::handle_menu_event(std::string_view id) {
  auto& i = *impl_;
  // The tray's handler first: it announces service requests to the page, or shows the window.
  bool show_window = id == menu_id::show_window;
  if (id == menu_id::install_service)
    i.services.events.emit("tray:install_service_requested", nullptr);
  if (id == menu_id::start_service) i.services.events.emit("tray:start_service_requested", nullptr);
  if (id == menu_id::stop_service) i.services.events.emit("tray:stop_service_requested", nullptr);
  if (id == menu_id::uninstall_service) {
    i.services.events.emit("tray:uninstall_service_requested", nullptr);
  }
  // Then the application menu's: the action on a task of its own.
  void (*action)(const MenuActionServices&) = nullptr;
  if (id == menu_id::install_service) action = install_service_from_menu;
  if (id == menu_id::uninstall_service) action = uninstall_service_from_menu;
  if (id == menu_id::start_service) action = start_service_from_menu;
  if (id == menu_id::stop_service) action = stop_service_from_menu;
  if (action) {
    i.pool.spawn([&i, action] { action(i.menu_services()); });
  } else if (id == menu_id::check_updates && i.services.check_for_updates) {
    i.pool.spawn([check = i.services.check_for_updates] { check(true); });
  }
  return show_window;
}

void Shell::request_close() {
  auto& i = *impl_;
  // Dialogs::show must not run on the GUI thread and blocks until the user answers, so the
  // confirmation runs on a pool task. Only a Yes answer starts the shutdown.
  i.pool.spawn([&i] {
    if (i.services.dialogs.confirm(
            "Confirm Exit",
            "Are you sure you want to close Pelorin? This will stop all running services.",
            DialogKind::Warning)) {
      i.shutdown.graceful_shutdown("user confirmation");
    }
  });
}

void Shell::on_signal(int signal_number) {
  auto& i = *impl_;
  // Called from the signal task. The coordinator runs on a pool task, so the signal task can go
  // back to reading its pipe at once.
  i.pool.spawn([&i, signal_number] { i.shutdown.on_signal(signal_number); });
}

void Shell::quit() {
  auto& i = *impl_;
  i.pool.spawn([&i] { i.shutdown.quit(); });
}

}  // namespace pelorin::desktop
