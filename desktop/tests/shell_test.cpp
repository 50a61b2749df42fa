/*
 * Drives a Shell in process: the menu models, service mode detection, command answers while the
 * start-up task runs, service actions started from menus and confirmed by dialogs, and the close,
 * signal and restart paths. ShellRig supplies the fakes the shell is built on (clock, daemon,
 * dialogs, events, console, process). make_shell() builds the shell from them, and setup() starts
 * the start-up task. Tests then act through commands().invoke, handle_menu_event, request_close
 * and on_signal, and read the results back from the fakes. clock.hold() parks the start-up task in
 * its first sleep until clock.release(), and end() joins the tasks before counts are read.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "menu/menu_model.h"
#include "service/embedded_service.h"
#include "support/engine_home.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/mllp_client.h"
#include "support/shell_rig.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Event;
using testing::invoke_and_wait;

// The fixture is also the rig, so tests reach the fakes as plain members.
class ShellTest : public ::testing::Test, protected testing::ShellRig {
 protected:
  // Returns the rig's shell by reference; tests keep it as auto&.
  Shell& make_shell() { return make(); }

  // Unless a test gives the shell a home of its own, its embedded host cannot be created.
  std::optional<testing::WithoutUserHome> no_home{std::in_place};
};

// Turns menu items into comparable strings: separators become "---" and disabled items get "
// (disabled)", so an inactive "Mode: Embedded ⚡" reads "Mode: Embedded ⚡ (disabled)".
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item.kind == MenuItem::Kind::Separator
                      ? "---"
                      : item.label + (item.enabled ? "" : " (disabled)"));
  }
  return out;
}

// The mode indicator is always a disabled first item. Embedded mode offers installing; external
// mode offers start, stop and uninstall, in that order.
TEST(MenuModel, TrayPerMode) {
  auto embedded = tray_menu(ServiceMode::Embedded);
  EXPECT_EQ(embedded.tooltip, "Pelorin - embedded mode");
  EXPECT_EQ(labels(embedded.items),
            (std::vector<std::string>{"Mode: Embedded ⚡ (disabled)", "---", "Install as Service",
                                      "---", "Show Window", "---", "Quit"}));
  auto external = tray_menu(ServiceMode::External);
  EXPECT_EQ(external.tooltip, "Pelorin - external mode");
  EXPECT_EQ(labels(external.items),
            (std::vector<std::string>{"Mode: External 🔗 (disabled)", "---", "Start Service",
                                      "Stop Service", "Uninstall Service", "---", "Show Window",
                                      "---", "Quit"}));
  // Index 2 follows the indicator and its separator, so the first action carries the id
  // start_service.
  EXPECT_EQ(external.items[2].id, "start_service");
  EXPECT_EQ(external.items.back().standard, StandardItem::Quit);
}

// The application menu takes no mode argument, and all of its service entries are enabled.
TEST(MenuModel, ApplicationMenuIsTheSameInBothModes) {
  auto menu = app_menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].title, "Pelorin");
  EXPECT_EQ(labels(menu[0].items),
            (std::vector<std::string>{"Check for Updates...", "---", "Install Pelorin Service",
                                      "Uninstall Pelorin Service", "Start Pelorin Service",
                                      "Stop Pelorin Service"}));
  EXPECT_EQ(menu[1].title, "Edit");
  EXPECT_EQ(labels(menu[1].items),
            (std::vector<std::string>{"Cut", "Copy", "Paste", "Select All"}));
}

// A status with its first field set gives External, whatever the second field holds. With the
// first field clear, or when the status call fails, the mode is Embedded. Each detection calls
// status exactly once.
TEST_F(ShellTest, ModeDetection) {
  struct Case {
    ServiceStatus status;
    bool fails;
    ServiceMode mode;
  };
  const Case cases[] = {
      {{false, false}, false, ServiceMode::Embedded},
      {{true, false}, false, ServiceMode::External},
      {{true, true}, false, ServiceMode::External},
      {{false, false}, true, ServiceMode::Embedded},
  };
  for (const auto& c : cases) {
    testing::FakeDaemon d;
    d.status = c.status;
    d.status_fails = c.fails;
    EXPECT_EQ(detect_service_mode(d), c.mode);
    EXPECT_EQ(d.calls(), std::vector<std::string>{"status"});
  }
}

// Commands asked during start-up behave in one of three ways: they answer at once from what is
// already known (the mode), fail with an error naming `service`, or, for the runtime
// configuration, wait for start-up to finish.
TEST_F(ShellTest, StateCommandsWaitForTheStartUpTask) {
  clock.hold();  // the start-up task waits in its first sleep
  auto& s = make_shell();
  s.setup();
  // Asked before the start-up task has finished: answered once it has, with its final word.
  std::promise<CommandResult> runtime_config;
  // Invoked with a callback rather than waited on, so the test can go on while the call is
  // pending.
  s.commands().invoke("get_runtime_config", json::object(), {},
                      [&](CommandResult r) { runtime_config.set_value(std::move(r)); });
  EXPECT_EQ(invoke_and_wait(s.commands(), "get_service_mode", json::object()).value, "embedded");
  for (const char* name : {"get_pelorin_configuration", "reset_pelorin_database"}) {
    auto early = invoke_and_wait(s.commands(), name, json::object());
    EXPECT_FALSE(early.ok) << name;
    EXPECT_NE(early.error.find("`service`"), std::string::npos) << early.error;
  }
  auto save =
      invoke_and_wait(s.commands(), "save_pelorin_configuration", {{"config", json::object()}});
  EXPECT_NE(save.error.find("`service`"), std::string::npos) << save.error;
  auto early_answer = runtime_config.get_future();
  // The call is still pending 100 ms later, while the clock is held.
  EXPECT_EQ(early_answer.wait_for(100ms), std::future_status::timeout);
  clock.release();
  // With no user home the embedded host is never created, so the address it finally gives is
  // empty.
  EXPECT_EQ(early_answer.get().value, json({{"pelorin_api_url", ""}}));
  wait_until_started();
  // After start-up, the same calls fail with errors about the embedded service instead.
  EXPECT_EQ(invoke_and_wait(s.commands(), "get_pelorin_configuration", json::object()).error,
            "Embedded service not available");
  EXPECT_EQ(invoke_and_wait(s.commands(), "reset_pelorin_database", json::object()).error,
            "Cannot reset database: embedded service not available");
  // Start-up made one update check, recorded as false; an update check from the menu records true.
  EXPECT_EQ(update_checks(), std::vector<bool>{false});
}

// Calls waiting for the engine's address take no thread each: other commands answer while
// many of them wait for a slow start.
TEST_F(ShellTest, CommandsAnswerWhileManyAddressCallsWait) {
  clock.hold();  // the start-up task waits in its first sleep
  auto& s = make_shell();
  s.setup();
  // 40 address calls stay pending together while start-up is held.
  constexpr std::size_t kWaiting = 40;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CommandResult> addresses;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    // Each answer is stored under the mutex and wakes the final wait.
    s.commands().invoke("get_runtime_config", json::object(), {}, [&](CommandResult r) {
      std::lock_guard lock(mutex);
      addresses.push_back(std::move(r));
      changed.notify_all();
    });
  }
  for (const char* name : {"get_service_mode", "check_service_status"}) {
    // How many address calls had been answered when this command was.
    auto answered_before = std::make_shared<std::promise<std::size_t>>();
    s.commands().invoke(name, json::object(), {}, [&, answered_before](CommandResult r) {
      EXPECT_TRUE(r.ok) << r.error;
      std::lock_guard lock(mutex);
      answered_before->set_value(addresses.size());
    });
    auto answer = answered_before->get_future();
    // The 60 s bound turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << name;
    // No address call had been answered before this one, so the command was answered while all 40
    // still waited.
    EXPECT_EQ(answer.get(), 0u) << name << " answered only once address calls had";
  }
  clock.release();
  std::unique_lock lock(mutex);
  // After release every pending call is answered, and each gets the empty address.
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return addresses.size() == kWaiting; }));
  for (const auto& address : addresses) EXPECT_EQ(address.value, json({{"pelorin_api_url", ""}}));
}

TEST_F(ShellTest, ExternalModeCommands) {
  // A status with both fields set makes start-up choose external mode.
  daemon.status = {true, true};
  auto& s = make_shell();
  s.setup();
  wait_until_started();
  auto& c = s.commands();
  EXPECT_EQ(invoke_and_wait(c, "get_service_mode", json::object()).value, "external");
  // nlohmann::json keeps object keys sorted, so the dump must match this text character for
  // character.
  EXPECT_EQ(
      invoke_and_wait(c, "get_pelorin_configuration", json::object()).value.dump(),
      R"({"msh_overrides":{},"sinks":[],"tcp":{"enabled":true,"host":"0.0.0.0","port":7700},"watcher":{"enabled":false}})");
  // Reset needs the embedded engine, so it still fails in external mode.
  EXPECT_EQ(invoke_and_wait(c, "reset_pelorin_database", json::object()).error,
            "Cannot reset database: embedded service not available");
  EXPECT_EQ(invoke_and_wait(c, "check_service_status", json::object()).value.dump(),
            R"({"installed":true,"running":true})");
  EXPECT_TRUE(invoke_and_wait(c, "cleanup_daemon_service", json::object()).ok);
  EXPECT_EQ(s.tray_menu().tooltip, "Pelorin - external mode");
}

TEST_F(ShellTest, MenuClickRunsTheTrayThenTheApplicationMenu) {
  daemon.status = {true, true};  // external: the start-up task shows no dialog
  auto& s = make_shell();
  s.setup();
  wait_until_started();
  // The stop confirmation will be answered No.
  dialogs.answer_next(DialogAnswer::No);
  // The tray event is emitted and the confirmation is asked before anything is stopped.
  EXPECT_FALSE(s.handle_menu_event("stop_service"));
  ASSERT_TRUE(dialogs.wait_for_count(1));
  EXPECT_EQ(events.events().back(), (Event{"tray:stop_service_requested", nullptr}));
  auto shown = dialogs.shown();
  EXPECT_EQ(shown[0].title, "Stop Service");
  EXPECT_EQ(shown[0].message, "Stop Pelorin service? All running services will be stopped.");
  EXPECT_EQ(shown[0].buttons, DialogButtons::YesNo);

  EXPECT_TRUE(s.handle_menu_event("show_window"));
  EXPECT_FALSE(s.handle_menu_event("mode_indicator"));
  s.handle_menu_event("check_updates");
  // Joining the tasks first ensures the update check started from the menu has been recorded.
  end();  // joins the tasks
  EXPECT_EQ(update_checks(), (std::vector<bool>{false, true}));
  // "No" stopped nothing.
  EXPECT_EQ(daemon.calls(), (std::vector<std::string>{"status", "wait_healthy"}));
}

// Each case builds its own Shell from a fresh daemon, dialogs and events, with an empty engine
// slot and no setup(), so the daemon calls seen belong to the action alone. A non-empty fail makes
// the fake daemon's operation fail with that text, and the error dialog prefixes it: "Binary not
// found" becomes "Failed to install service: Binary not found". Start asks no confirmation, so its
// titles hold only the result dialog. Closing the uninstall confirmation ends the action before
// any daemon call.
TEST_F(ShellTest, ServiceActionsWithTheirDialogs) {
  struct Case {
    const char* id;
    DialogAnswer answer;
    std::string fail;
    std::vector<std::string> calls;
    std::vector<std::string> titles;
    std::string last_message;
  };
  const Case cases[] = {
      {"install_service",
       DialogAnswer::Yes,
       "",
       {"setup"},
       {"Install Service", "Success"},
       "Pelorin service installed successfully!"},
      {"install_service",
       DialogAnswer::Yes,
       "Binary not found",
       {"setup"},
       {"Install Service", "Error"},
       "Failed to install service: Binary not found"},
      {"uninstall_service",
       DialogAnswer::Yes,
       "",
       {"stop", "uninstall"},
       {"Uninstall Service", "Success"},
       "Pelorin service uninstalled successfully."},
      {"uninstall_service",
       DialogAnswer::Closed,
       "",
       {},
       {"Uninstall Service"},
       "Uninstall Pelorin service? This will stop all running services."},
      {"start_service",
       DialogAnswer::Yes,
       "",
       {"start"},
       {"Success"},
       "Pelorin service started successfully."},
      {"start_service",
       DialogAnswer::Yes,
       "Command failed with exit code 3: no",
       {"start"},
       {"Error"},
       "Failed to start service: Command failed with exit code 3: no"},
      {"stop_service",
       DialogAnswer::Yes,
       "x",
       {"stop"},
       {"Stop Service", "Error"},
       "Failed to stop: x"},
  };
  for (const auto& c : cases) {
    testing::FakeDaemon d;
    d.fail = c.fail;
    testing::FakeDialogs shown;
    testing::FakeEvents sent;
    EngineSlot no_engine;
    // The coordinator gets the rig's console and process with the empty slot; none of these cases
    // is expected to exit.
    ShutdownCoordinator no_exit(console, process, no_engine);
    Shell s(ShellServices{console, sent, shown, clock, d, no_engine, no_exit, {}});
    shown.answer_next(c.answer);
    s.handle_menu_event(c.id);
    // Waits for as many dialogs as the case lists before reading titles and calls.
    ASSERT_TRUE(shown.wait_for_count(c.titles.size())) << c.id;
    std::this_thread::yield();
    auto dialogs_shown = shown.shown();
    std::vector<std::string> titles;
    for (const auto& d2 : dialogs_shown) titles.push_back(d2.title);
    EXPECT_EQ(titles, c.titles) << c.id;
    EXPECT_EQ(dialogs_shown.back().message, c.last_message) << c.id;
    auto calls = d.calls();
    EXPECT_EQ(calls, c.calls) << c.id;
    // The start action passes no events: no "service:starting".
    for (const auto& e : sent.events()) EXPECT_NE(e.name, "service:starting") << c.id;
  }
}

TEST_F(ShellTest, ServiceOperationsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Runs inside each daemon operation: it counts how many operations are inside at once and holds
  // each for 20 ms, so any overlap would show.
  daemon.during_operation = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
  };
  // No setup() is called, so the start-up task adds no status call to the six.
  auto& s = make_shell();
  for (int i = 0; i < 3; ++i) {
    s.handle_menu_event("start_service");
    s.commands().invoke("stop_daemon_service_cmd", json::object(), {}, [](CommandResult) {});
  }
  end();
  // Three menu starts and three stop commands give 6 calls, and a peak of 1 means they ran one at
  // a time.
  EXPECT_EQ(daemon.calls().size(), 6u);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(ShellTest, CloseAsksAndNoKeepsRunning) {
  daemon.status = {true, true};  // external: the start-up task shows no dialog
  auto& s = make_shell();
  s.setup();
  wait_until_started();
  dialogs.answer_next(DialogAnswer::No);
  // Answering No leaves the process untouched: neither hide nor exit is recorded.
  s.request_close();
  ASSERT_TRUE(dialogs.wait_for_count(1));
  auto shown = dialogs.shown();
  EXPECT_EQ(shown[0].title, "Confirm Exit");
  EXPECT_EQ(shown[0].message,
            "Are you sure you want to close Pelorin? This will stop all running services.");
  EXPECT_EQ(shown[0].kind, DialogKind::Warning);

  // Yes hides the window and then exits with code 0, and the console logs the reason.
  dialogs.answer_next(DialogAnswer::Yes);
  s.request_close();
  ASSERT_TRUE(process.wait_for_calls(2));
  EXPECT_EQ(process.calls(), (std::vector<std::string>{"hide", "exit 0"}));
  EXPECT_TRUE(console.wait_for_line("out: Graceful shutdown initiated: user confirmation"));
}

TEST_F(ShellTest, SignalsStopTheEngineBeforeExit) {
  // A real engine runs from EngineHome, which is made the user home so the shell's embedded host
  // can be created.
  testing::EngineHome home;
  testing::AsUserHome user(home);
  auto& s = make_shell();
  s.setup();
  ASSERT_TRUE(events.wait_for("service:ready"));
  // SIGTERM hides the window and exits 0, and by then the engine's API port refuses connections.
  s.on_signal(SIGTERM);
  ASSERT_TRUE(process.wait_for_calls(2));
  EXPECT_EQ(process.calls(), (std::vector<std::string>{"hide", "exit 0"}));
  // By the time the process would end, the engine's ports are free again.
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
  EXPECT_TRUE(console.wait_for_line("out: Received terminate signal"));
  EXPECT_TRUE(console.wait_for_line("out: Graceful shutdown initiated: system signal"));

  s.on_signal(SIGINT);  // a second signal during shutdown exits at once
  ASSERT_TRUE(process.wait_for_calls(3));
  EXPECT_TRUE(console.wait_for_line("out: Received Ctrl+C signal"));
}

TEST_F(ShellTest, ConfirmedExitHidesTheWindowAtOnceAndEndsWithinTheEngineBound) {
  // A delivery hangs (so the engine cannot stop) and a database reset holds the engine for its
  // own stop: the exit still waits at most 10 s for the engine in all, not one wait after the
  // other.
  pelorin::testing::HttpReceiver webhook;
  // The receiver answers each delivery only after 120 s, so one delivery stays outstanding for the
  // whole test.
  webhook.reply_with(pelorin::testing::HttpReply(204).after(120s));
  testing::EngineHome home;
  auto yaml = home.config_yaml();
  // Swaps the 22-character sink URL for the receiver's, and the 11-character "timeout: 1\n" for
  // 60, so the delivery keeps waiting on the receiver instead of timing out.
  yaml.replace(yaml.find("http://127.0.0.1:9/hl7"), 22, webhook.url());
  yaml.replace(yaml.find("timeout: 1\n"), 11, "timeout: 60\n");
  home.write_config(yaml);
  testing::AsUserHome user(home);
  pelorin::testing::LogCapture log;
  auto& s = make_shell();
  s.setup();
  ASSERT_TRUE(events.wait_for("service:ready"));
  {
    // One HL7 frame over MLLP starts a delivery; the client reads until the engine closes the
    // connection.
    pelorin::testing::MllpClient client("127.0.0.1", home.tcp_port());
    ASSERT_TRUE(client.send_frame(testing::sample_hl7()));
    ASSERT_TRUE(client.read_until_closed().closed);
  }
  ASSERT_TRUE(webhook.wait_for_requests(1));
  // The reset answers only once its own stop has given up (10 s after it began).
  std::atomic<bool> reset_answered{false};
  s.commands().invoke("reset_pelorin_database", json::object(), {},
                      [&](CommandResult) { reset_answered = true; });
  // Waits until the reset has begun stopping the engine.
  ASSERT_TRUE(log.wait_for({"Stopping embedded Pelorin service"}));

  bool reset_still_holding_when_hidden = false;
  // Records, at the moment of hiding, whether the reset is still pending.
  process.on_hide = [&] { reset_still_holding_when_hidden = !reset_answered; };
  dialogs.answer_next(DialogAnswer::Yes);
  const auto asked = std::chrono::steady_clock::now();
  s.request_close();
  ASSERT_TRUE(process.wait_for_calls(2));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(process.calls(), (std::vector<std::string>{"hide", "exit 0"}));
  // Hidden before anything waited for the engine.
  EXPECT_TRUE(reset_still_holding_when_hidden);
  // The 10 s engine bound plus 2 s of slack; two waits one after the other would go past it.
  EXPECT_LT(took, 12s);
}

TEST_F(ShellTest, GrantedRestartStopsTheEngineFirst) {
  testing::EngineHome home;
  testing::AsUserHome user(home);
  auto& s = make_shell();
  s.setup();
  ASSERT_TRUE(events.wait_for("service:ready"));
  // The restart command stops the engine before asking the process to restart, so the API port is
  // closed once the call returns.
  auto result = invoke_and_wait(s.commands(), "plugin:process|restart", json::object());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(process.calls(), (std::vector<std::string>{"hide", "restart"}));
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

}  // namespace
}  // namespace pelorin::desktop
