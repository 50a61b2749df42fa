// pelorin-shell: runs the desktop shell's core without a display. One JSON object per line
// on standard input:
//   {"id": 1, "cmd": "get_service_mode", "args": {}, "window": "main", "local": true}
//        -> {"id": 1, "ok": value} or {"id": 1, "error": "text"}
//   {"menu": "install_service"}          -> {"menu": "install_service", "show_window": false}
//   {"dialog_answer": "yes" | "no"}      answers the oldest open Yes/No dialog
//   {"close": true}                      the main window asks to close ("Confirm Exit")
//   {"quit": true}                       the tray's Quit
//   {"menus": true}                      -> {"app_menu": [...], "tray": {...}}
// Standard output carries the shell's console lines (escaped as every console line is; those
// for standard error go there) and JSON lines for answers,
// events ({"event": name, "payload": value}), dialogs ({"dialog": {...}}) and the window going
// away when an exit begins ({"window": "hidden"}). The end of input
// quits. SIGINT and SIGTERM shut down as in the desktop application.
//
// Without options the shell has no background-service control (it runs embedded) and no
// updater. --service-control uses this machine's service manager (launchctl or
// systemctl --user) with the engine executable looked for in --engine-dir (default: this
// program's folder) and probed on --service-port (default: the REST address of the user's
// config.yaml, which the service runs on). --updates checks for updates
// at the build's endpoint; --update-endpoint, --update-pubkey, --update-ca (an extra trust
// anchor) and --update-target (the file an update replaces) change that and imply --updates.
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <string>

#include "common/log.h"
#include "json_line_io.h"
#include "runtime/stop_signals.h"
#include "shell/shell.h"
#include "wiring/desktop_root.h"

using namespace pelorin::desktop;
using nlohmann::json;

namespace {

json item_json(const MenuItem& item) {
  std::string_view kind = item.kind == MenuItem::Kind::Action      ? "action"
                          : item.kind == MenuItem::Kind::Separator ? "separator"
                                                                   : "standard";
  return {{"kind", kind}, {"id", item.id}, {"label", item.label}, {"enabled", item.enabled}};
}

json menus_json(const Shell& shell) {
  json app = json::array();
  for (const auto& submenu : shell.app_menu()) {
    json items = json::array();
    for (const auto& item : submenu.items) items.push_back(item_json(item));
    app.push_back({{"title", submenu.title}, {"items", items}});
  }
  auto tray = shell.tray_menu();
  json tray_items = json::array();
  for (const auto& item : tray.items) tray_items.push_back(item_json(item));
  return {{"app_menu", app}, {"tray", {{"tooltip", tray.tooltip}, {"items", tray_items}}}};
}

void serve_line(Shell& shell, driver::Output& out, driver::ScriptedDialogs& dialogs,
                const std::string& line) {
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception& e) {
    out.json({{"error", std::string("Unreadable request: ") + e.what()}});
    return;
  }
  if (!request.is_object()) {
    out.json({{"error", "A request is a JSON object"}});
  } else if (request.contains("cmd") && request["cmd"].is_string()) {
    Caller caller;
    if (request.contains("window") && request["window"].is_string()) {
      caller.window = request["window"].get<std::string>();
    }
    if (request.contains("local") && request["local"].is_boolean()) {
      caller.local_content = request["local"].get<bool>();
    }
    json id = request.value("id", json(nullptr));
    json args = request.value("args", json::object());
    shell.commands().invoke(request["cmd"].get<std::string>(), std::move(args), caller,
                            [&out, id](CommandResult result) {
                              auto answer = result.to_json();
                              answer["id"] = id;
                              out.json(answer);
                            });
  } else if (request.contains("menu") && request["menu"].is_string()) {
    auto id = request["menu"].get<std::string>();
    bool show = shell.handle_menu_event(id);
    out.json({{"menu", id}, {"show_window", show}});
  } else if (request.contains("dialog_answer")) {
    dialogs.answer(request["dialog_answer"] == "yes" ? DialogAnswer::Yes : DialogAnswer::No);
  } else if (request.contains("close")) {
    shell.request_close();
  } else if (request.contains("quit")) {
    shell.quit();
  } else if (request.contains("menus")) {
    out.json(menus_json(shell));
  } else {
    out.json({{"error", "Unknown request"}});
  }
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool relaunch = false;
  bool service_control = false;
  SystemDaemonSettings daemon_settings{{}, own_executable_dir(), std::nullopt};
  daemon_settings.resource_dir = daemon_settings.executable_dir;
  bool updates = false;
  UpdateSettings update_settings = context_update_settings();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--relaunch") {
      relaunch = true;
    } else if (arg == "--service-control") {
      service_control = true;
    } else if (arg == "--engine-dir" && has_value) {
      daemon_settings.executable_dir = argv[++i];
    } else if (std::uint16_t port = 0;
               arg == "--service-port" && has_value && parse_port(argv[i + 1], port)) {
      daemon_settings.port = port;
      ++i;
    } else if (arg == "--updates") {
      updates = true;
    } else if (arg == "--update-endpoint" && has_value) {
      updates = true;
      update_settings.endpoint = argv[++i];
    } else if (arg == "--update-pubkey" && has_value) {
      updates = true;
      update_settings.public_key = argv[++i];
    } else if (arg == "--update-ca" && has_value) {
      updates = true;
      update_settings.ca_file = argv[++i];
    } else if (arg == "--update-target" && has_value) {
      updates = true;
      update_settings.install_target = argv[++i];
    } else if (arg == "--log-level" && i + 1 < argc) {
      std::string level = argv[++i];
      pelorin::log::set_level(spdlog::level::from_str(level));
    } else {
      std::cerr << "usage: pelorin-shell [--log-level trace|debug|info|warn|error] [--relaunch]\n"
                   "         [--service-control [--engine-dir DIR] [--service-port PORT]]\n"
                   "         [--updates] [--update-endpoint URL] [--update-pubkey KEY]\n"
                   "         [--update-ca FILE] [--update-target FILE]\n";
      return 2;
    }
  }

  driver::Output out;
  driver::OutputConsole console(out);
  driver::OutputEvents events(out);
  driver::ScriptedDialogs dialogs(out);
  driver::DriverProcess process(out, argv, relaunch);
  DesktopRoot root({console, events, dialogs, process},
                   {service_control ? std::optional(daemon_settings) : std::nullopt,
                    updates ? std::optional(update_settings) : std::nullopt});
  Shell& shell = root.shell();

  start_signal_task([&shell](int signal_number) { shell.on_signal(signal_number); });

  shell.setup();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) serve_line(shell, out, dialogs, line);
  }
  dialogs.close_all();
  shell.quit();
  for (;;) pause();
}
