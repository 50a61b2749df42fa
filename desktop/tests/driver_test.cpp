// Drives the pelorin-shell executable as the end-to-end tests do: JSON lines in, console
// lines, answers and events out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "support/engine_home.h"
#include "support/http_client.h"
#include "support/listening_port.h"
#include "support/shell_process.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the built shell executable with the engine home's environment, so its configuration and
// ports come from that home.
testing::ShellProcess start_shell(const testing::EngineHome& home) {
  return testing::ShellProcess({PELORIN_SHELL_EXECUTABLE}, home.environment());
}

// A command's answer is the JSON line whose id field equals the id that was sent.
json answer(testing::ShellProcess& shell, int id) {
  return shell.wait_json("id", id);
}

TEST(Driver, CommandsThenSigtermStopsTheEngineAndExitsZero) {
  testing::EngineHome home;
  auto shell = start_shell(home);
  // The startup banner is awaited first; the service:ready event's payload is then checked.
  shell.wait_line([](const std::string& l) { return l == "🚀 Starting Pelorin in embedded mode"; });
  EXPECT_EQ(shell.wait_json("event", "service:ready")["payload"],
            "Embedded Pelorin service is ready!");

  shell.send({{"id", 1}, {"cmd", "get_service_mode"}});
  EXPECT_EQ(answer(shell, 1)["ok"], "embedded");
  // A refused command is still answered under its own id, with an error text naming the command
  // and the ACL.
  shell.send({{"id", 2}, {"cmd", "plugin:process|exit"}});
  EXPECT_EQ(answer(shell, 2)["error"], "Command plugin:process|exit not allowed by ACL");
  shell.send({{"id", 3}, {"cmd", "get_runtime_config"}});
  // The runtime configuration reports the API on IPv4 loopback at the home's API port.
  EXPECT_EQ(answer(shell, 3)["ok"]["pelorin_api_url"],
            "http://127.0.0.1:" + std::to_string(home.api_port()));
  shell.send({{"id", 4}, {"cmd", "reset_pelorin_database"}});
  EXPECT_EQ(answer(shell, 4), json({{"id", 4}, {"ok", nullptr}}));
  // A menus request gets no id answer; its reply is a raw JSON line starting with app_menu, which
  // is why wait_line is used here instead of answer.
  shell.send({{"menus", true}});
  auto menus = json::parse(
      shell.wait_line([](const std::string& l) { return l.starts_with("{\"app_menu\""); }));
  EXPECT_EQ(menus["tray"]["tooltip"], "Pelorin - embedded mode");

  pelorin::testing::HttpClient api(home.api_port());
  EXPECT_EQ(api.get("/livez").status, 200);

  // SIGTERM must log both lines in this order and exit with 0. The API port must then refuse
  // connections, which shows the engine really stopped.
  shell.signal(SIGTERM);
  shell.wait_line([](const std::string& l) { return l == "Received terminate signal"; });
  shell.wait_line(
      [](const std::string& l) { return l == "Graceful shutdown initiated: system signal"; });
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

TEST(Driver, EndOfInputQuits) {
  testing::EngineHome home;
  auto shell = start_shell(home);
  shell.wait_json("event", "service:ready");
  // Closing standard input is the other way to quit: the exit code is 0 and the API port is
  // closed.
  shell.close_input();
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

TEST(Driver, FailedStartShowsTheDialogAndSavingStillWorks) {
  testing::EngineHome home;
  // Listening on the engine's TCP port before the shell starts makes the embedded start fail. The
  // optional lets the port be released later with reset.
  auto holder = std::make_optional<pelorin::testing::ListeningPort>(home.tcp_port());

  auto shell = start_shell(home);
  auto dialog = json::parse(
      shell.wait_line([](const std::string& l) { return l.starts_with("{\"dialog\""); }))["dialog"];
  EXPECT_EQ(dialog["title"], "Pelorin Service Error");
  EXPECT_EQ(dialog["kind"], "error");
  EXPECT_TRUE(dialog["message"].get<std::string>().starts_with(
      "Failed to start embedded service: TCP port 127.0.0.1:" + std::to_string(home.tcp_port()) +
      " is already in use."));

  shell.send({{"id", 1}, {"cmd", "get_pelorin_configuration"}});
  // With no running engine, reading the configuration fails, but saving it must still succeed.
  EXPECT_EQ(answer(shell, 1)["error"], "Embedded service not available");
  json config = {{"tcp", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 7701}}},
                 {"sinks", json::array({{{"type", "webhook"}, {"url", "http://127.0.0.1:9/x"}}})}};
  shell.send({{"id", 2}, {"cmd", "save_pelorin_configuration"}, {"args", {{"config", config}}}});
  EXPECT_EQ(answer(shell, 2), json({{"id", 2}, {"ok", nullptr}}));
  struct stat st {};
  ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
  // The saved file must have mode 0600 and leave no .tmp file beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.config_file().string() + ".tmp"));
  holder.reset();
  shell.close_input();
  EXPECT_EQ(shell.wait_exit(), 0);
}

}  // namespace
}  // namespace pelorin::desktop
