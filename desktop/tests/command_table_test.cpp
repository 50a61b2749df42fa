/*
 * Tests the command table that serves named commands to the web interface: exact name lookup, the
 * ACL that admits only the main window's built-in content, the restart built-in, and the parameter
 * checks that run before a body. It also covers the sync, async and deferred ways an answer comes
 * back. The fixture registers five commands on a task pool with a readiness predicate that reads
 * service_ready, so a test can make the Service parameter unavailable by flipping it. bodies_run
 * counts how many bodies actually ran.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "runtime/task_pool.h"
#include "support/shell_rig.h"

namespace pelorin::desktop {
namespace {

using nlohmann::json;
using testing::invoke_and_wait;

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest()
      : table(pool, [this](Param p) { return p != Param::Service || service_ready; }) {
    table.add(
        {"get_lan_ip", Execution::Sync, {}, [](const CommandCall&) -> json { return "10.0.0.2"; }});
    table.add({"get_service_mode", Execution::Async, {Param::Mode}, [](const CommandCall&) -> json {
                 return "embedded";
               }});
    table.add({"reset_pelorin_database",
               Execution::Async,
               {Param::Service},
               [this](const CommandCall&) -> json {
                 ++bodies_run;
                 // Throws so the test can check that the exception's message becomes the error
                 // text unchanged.
                 throw std::runtime_error("Cannot reset database: embedded service not available");
               }});
    table.add({"save_pelorin_configuration",
               Execution::Async,
               {Param::Config, Param::Mode, Param::Service},
               [this](const CommandCall& call) -> json {
                 ++bodies_run;
                 // Echoes the config argument, so the test can compare what was served with what
                 // was sent.
                 return call.args.at("config");
               }});
    table.add({.name = "get_runtime_config",
               .execution = Execution::Deferred,
               .params = {Param::Service},
               .answer_later = [this](const CommandCall&, Responder respond) {
                 ++bodies_run;
                 held = std::move(respond);
               }});
    // Restarts are only counted here.
    table.set_restart([this] { ++restarts; });
  }

  TaskPool pool;
  std::atomic<bool> service_ready{true};
  std::atomic<int> bodies_run{0};
  std::atomic<int> restarts{0};
  Responder held;  // a deferred command's, until the test answers through it
  // Declared after pool and the fields the constructor's lambdas use, so pool is built before the
  // table that takes it.
  CommandTable table;
};

TEST_F(CommandTableTest, NamesMatchByteForByte) {
  struct Case {
    const char* name;
    const char* error;  // empty: served
  };
  // Names must match byte for byte: a change of case, an added space or a truncated name gives
  // "not found". A name starting exactly with "plugin:" other than the granted restart gives "not
  // allowed by ACL", while "PLUGIN:" or "Plugin:" is just an unknown name.
  const Case cases[] = {
      {"get_service_mode", ""},
      {"Get_service_mode", "Command Get_service_mode not found"},
      {"GET_SERVICE_MODE", "Command GET_SERVICE_MODE not found"},
      {"get_service_mode ", "Command get_service_mode  not found"},
      {" get_service_mode", "Command  get_service_mode not found"},
      {"get_service_mod", "Command get_service_mod not found"},
      {"", "Command  not found"},
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:process", "Command plugin:process not allowed by ACL"},
      {"plugin:process|restart|x", "Command plugin:process|restart|x not allowed by ACL"},
      {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:get_service_mode", "Command plugin:get_service_mode not allowed by ACL"},
      {"PLUGIN:process|restart", "Command PLUGIN:process|restart not found"},
      {"Plugin:process|exit", "Command Plugin:process|exit not found"},
  };
  for (const auto& c : cases) {
    auto result = invoke_and_wait(table, c.name, json::object());
    if (*c.error == '\0') {
      EXPECT_TRUE(result.ok) << c.name << ": " << result.error;
    } else {
      EXPECT_FALSE(result.ok) << c.name;
      EXPECT_EQ(result.error, c.error) << c.name;
    }
  }
  // None of these names, the plugin:process ones included, may reach the restart hook.
  EXPECT_EQ(restarts, 0);
}

TEST_F(CommandTableTest, RestartIsGrantedOnlyToTheBuiltInInterfaceInMain) {
  struct Case {
    Caller caller;
    bool granted;
  };
  // A Caller pairs a window label with whether its content is local. Only "main" with local
  // content is granted the restart.
  const Case cases[] = {
      {{"main", true}, true},
      {{"other", true}, false},
      {{"main", false}, false},
  };
  for (const auto& c : cases) {
    int before = restarts;
    auto result = invoke_and_wait(table, "plugin:process|restart", json::object(), c.caller);
    EXPECT_EQ(result.ok, c.granted) << c.caller.window << c.caller.local_content;
    // Comparing with the count before each call keeps each case independent of earlier restarts.
    EXPECT_EQ(restarts - before, c.granted ? 1 : 0);
    if (!c.granted) {
      EXPECT_EQ(result.error, "Command plugin:process|restart not allowed by ACL");
    }
  }
}

TEST_F(CommandTableTest, ApplicationCommandsAreServedOnlyToTheMainInterface) {
  // Remote content in the main window gets the ACL error, and local content in another window is
  // refused as well.
  auto remote = invoke_and_wait(table, "get_service_mode", json::object(), {"main", false});
  EXPECT_EQ(remote.error, "Command get_service_mode not allowed by ACL");
  auto other = invoke_and_wait(table, "get_service_mode", json::object(), {"settings", true});
  EXPECT_FALSE(other.ok);
}

TEST_F(CommandTableTest, RefusalsComeBeforeTheBody) {
  // A missing config is refused with a message naming it. With config present but the service not
  // ready, the refusal names the service. Neither call runs the body.
  auto no_config = invoke_and_wait(table, "save_pelorin_configuration", json::object());
  EXPECT_FALSE(no_config.ok);
  EXPECT_NE(no_config.error.find("config"), std::string::npos) << no_config.error;

  service_ready = false;
  auto no_state = invoke_and_wait(table, "save_pelorin_configuration", {{"config", {{"a", 1}}}});
  EXPECT_FALSE(no_state.ok);
  EXPECT_NE(no_state.error.find("service"), std::string::npos) << no_state.error;
  EXPECT_EQ(bodies_run, 0);

  service_ready = true;
  auto served = invoke_and_wait(table, "save_pelorin_configuration", {{"config", {{"a", 1}}}});
  EXPECT_TRUE(served.ok);
  EXPECT_EQ(served.value, json({{"a", 1}}));
}

TEST_F(CommandTableTest, FailureIsThePlainText) {
  auto result = invoke_and_wait(table, "reset_pelorin_database", json::object());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Cannot reset database: embedded service not available");
  EXPECT_EQ(result.to_json(),
            json({{"error", "Cannot reset database: embedded service not available"}}));
}

TEST_F(CommandTableTest, SyncCommandsAnswerInsideTheCall) {
  bool answered = false;
  // A sync command calls the responder before invoke returns, so a plain local flag is enough
  // here.
  table.invoke("get_lan_ip", json::object(), {}, [&](CommandResult r) {
    answered = true;
    EXPECT_EQ(r.value, "10.0.0.2");
  });
  EXPECT_TRUE(answered);
}

TEST_F(CommandTableTest, DeferredCommandsAnswerThroughWhoeverHoldsTheResponder) {
  std::optional<CommandResult> answer;
  service_ready = false;
  table.invoke("get_runtime_config", json::object(), {}, [&](CommandResult r) { answer = r; });
  ASSERT_TRUE(answer);  // refused inside the call, before the body
  // The refusal quotes the parameter name in backticks.
  EXPECT_NE(answer->error.find("`service`"), std::string::npos) << answer->error;
  EXPECT_EQ(bodies_run, 0);

  answer.reset();
  service_ready = true;
  table.invoke("get_runtime_config", json::object(), {}, [&](CommandResult r) { answer = r; });
  EXPECT_FALSE(answer);  // the body kept the responder and returned
  ASSERT_TRUE(held);
  // Answering through the held responder reaches the original callback after invoke has returned.
  held(CommandResult::success("later"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "later");
}

}  // namespace
}  // namespace pelorin::desktop
