/*
 * Runs initialize_service against a fake console, events, dialogs, clock and daemon plus a real
 * EngineSlot, and checks what each start-up path prints, emits, shows and leaves in the slot. The
 * fixture gives every test a fresh temporary engine home and points HOME and the XDG folders at it
 * before the test body runs, so the embedded host is built from that home's config and its free
 * ports. The external-mode tests give each case its own console, events, dialogs and slot, and
 * share the clock and daemon. The last tests check that LateFailureReporter holds failures back
 * until ready(), and that a runtime-config question asked through SlotWaits either waits for the
 * slot to be stored or is refused once its wait runs out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "config_commands/config_commands.h"
#include "daemon/livez_probe.h"
#include "engine_slot/engine_slot.h"
#include "engine_slot/slot_waits.h"
#include "queue/engine_lock.h"
#include "runtime/task_pool.h"
#include "service/embedded_service.h"
#include "startup/initialize_service.h"
#include "startup/late_failure_reporter.h"
#include "support/engine_home.h"
#include "support/error_of.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/listening_port.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using pelorin::testing::error_of;
using testing::Event;

// Members are built in declaration order and destroyed in reverse, so the environment points at
// the temporary home before any test body runs, and the slot goes before the home is removed.
class StartupTest : public ::testing::Test {
 protected:
  // The mode alone picks between starting the engine in-process and connecting to the daemon;
  // every other seam is the fixture's.
  void run(ServiceMode mode) {
    initialize_service({console, events, dialogs, clock, daemon, slot}, mode);
  }

  // This must come before `user`, whose constructor reads home.environment().
  testing::EngineHome home;
  testing::AsUserHome user{home};
  testing::FakeConsole console;
  testing::FakeEvents events;
  testing::FakeDialogs dialogs;
  testing::FakeClock clock;
  testing::FakeDaemon daemon;
  EngineSlot slot;
};

TEST_F(StartupTest, EmbeddedStartIsReadyOnlyWithTheEngineAnswering) {
  run(ServiceMode::Embedded);

  // The embedded path sleeps exactly once, for 200 ms, on the fake clock; an extra or a missing
  // sleep fails here.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "out: 🚀 Starting Pelorin in embedded mode",
                                 "out: ✅ Embedded service initialized, starting components...",
                                 "out: ✅ Embedded Pelorin service started successfully",
                             }));
  EXPECT_EQ(events.events(), (std::vector<Event>{
                                 {"service:starting", "Starting embedded Pelorin service..."},
                                 {"service:ready", "Embedded Pelorin service is ready!"},
                             }));
  EXPECT_TRUE(dialogs.shown().empty());
  // stored() means start-up has put its result in the slot and empty() means that result holds no
  // host; the failure tests below expect a stored but empty slot.
  ASSERT_TRUE(slot.stored());
  ASSERT_FALSE(slot.empty());
  // Ready means the REST API already answers.
  pelorin::testing::HttpClient client(home.api_port());
  EXPECT_EQ(client.get("/livez").status, 200);
  // The configuration reports the MLLP port written into this home's config.yaml.
  EXPECT_EQ(get_pelorin_configuration(ServiceMode::Embedded, slot)["tcp"]["port"], home.tcp_port());
  EXPECT_EQ(runtime_config(slot)["pelorin_api_url"],
            "http://127.0.0.1:" + std::to_string(home.api_port()));
  // stop() ends the engine this test started, so it no longer holds the home's ports.
  EXPECT_TRUE(slot.lock()->stop());
}

// A host name could lead the page to the other loopback address, where another user's program
// may listen: the page is told the address the engine holds.
TEST_F(StartupTest, AnApiHostNameIsAnsweredAsTheLoopbackAddressTheEngineBound) {
  // The search text includes the api section header because the tcp section has the same host
  // line, so only the API host is swapped for a name.
  auto yaml = home.config_yaml();
  const std::string configured = "api:\n  enabled: true\n  host: 127.0.0.1";
  yaml.replace(yaml.find(configured), configured.size(),
               "api:\n  enabled: true\n  host: localhost");
  home.write_config(yaml);
  run(ServiceMode::Embedded);
  ASSERT_FALSE(slot.empty());

  const auto port = std::to_string(home.api_port());
  const std::string url = runtime_config(slot)["pelorin_api_url"];
  // Both loopback literals are accepted because the name may resolve to either one; what matters
  // is that the page gets an address, not the name.
  EXPECT_TRUE(url == "http://127.0.0.1:" + port || url == "http://[::1]:" + port) << url;
  // The reported URL must reach the running engine's /livez, not merely look right.
  EXPECT_TRUE(probe_livez(url)) << url;
  EXPECT_TRUE(slot.lock()->stop());
}

TEST_F(StartupTest, TakenPortIsAStartFailureWithTheDialog) {
  // Another socket holds the home's MLLP port for the whole test, so the engine's listener cannot
  // bind it.
  pelorin::testing::ListeningPort other_program(home.tcp_port());
  run(ServiceMode::Embedded);

  auto error = "TCP port 127.0.0.1:" + std::to_string(home.tcp_port()) +
               " is already in use. Please close the application using this port or change the "
               "port in settings.";
  // The dialog and the last event carry the same text: the prefix, the bind error, then a fixed
  // checklist.
  auto message = "Failed to start embedded service: " + error +
                 "\n\nPlease check:\n"
                 "- Directory permissions for config and data directories\n"
                 "- Port 7700 (TCP) and 7888 (API) are not in use\n"
                 "- Windows Firewall is not blocking the application\n"
                 "- Sufficient disk space is available";
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "Pelorin Service Error");
  EXPECT_EQ(dialogs.shown()[0].message, message);
  EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Error);
  EXPECT_EQ(events.events().back(), (Event{"service:error", message}));
  auto lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  // Index 2 follows the two start-up lines, so the failure comes after initialization succeeded,
  // unlike the malformed-config case.
  EXPECT_EQ(lines[2], "err: ❌ Failed to start embedded service: " + error);
  // rfind(prefix, 0) == 0 is a starts-with check, because the detail text after the prefix is not
  // fixed.
  EXPECT_EQ(lines[3].rfind("err:    Error details: ", 0), 0u);
  EXPECT_TRUE(slot.stored());
  EXPECT_TRUE(slot.empty());
  // With an empty slot, the configuration query throws, and error_of returns its message.
  EXPECT_EQ(error_of([&] { get_pelorin_configuration(ServiceMode::Embedded, slot); }),
            "Embedded service not available");
}

TEST_F(StartupTest, MalformedConfigIsAnInitializationFailure) {
  // The YAML does not parse, so loading fails before any component starts and the dialog is titled
  // as an initialization error.
  home.write_config("tcp: [unclosed\n");
  run(ServiceMode::Embedded);

  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "Pelorin Initialization Error");
  // shown() returns a copy, so it is kept in a local; a reference into the temporary would dangle.
  auto shown = dialogs.shown();
  const auto& message = shown[0].message;
  EXPECT_EQ(
      message.rfind("Failed to initialize embedded service: Failed to load configuration from '" +
                        home.config_file().string() + "': ",
                    0),
      0u)
      << message;
  EXPECT_NE(message.find("\n\nPlease check:\n- Application has permission to create directories\n"
                         "- User profile directory is accessible\n"
                         "- Configuration file syntax is correct"),
            std::string::npos);
  EXPECT_EQ(events.events().back().name, "service:error");
  EXPECT_TRUE(slot.stored());
  EXPECT_TRUE(slot.empty());
}

TEST_F(StartupTest, LockedQueueIsAStartFailure) {
  // The lock file's folder must exist before EngineLock can take the queue file, as another engine
  // would.
  std::filesystem::create_directories(home.queue_file().parent_path());
  queue::EngineLock other_engine(home.queue_file());
  run(ServiceMode::Embedded);

  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "Pelorin Service Error");
  EXPECT_NE(dialogs.shown()[0].message.find("in use by another Pelorin engine"), std::string::npos)
      << dialogs.shown()[0].message;
  // No ready event may appear at any point, not just at the end.
  for (const auto& e : events.events()) EXPECT_NE(e.name, "service:ready");
  EXPECT_TRUE(slot.empty());
  // Nothing of the failed run holds the API port.
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

// Each case has its own console, events, dialogs and slot, so the lines and events checked belong
// to that case alone; only daemon.healthy changes between cases.
TEST_F(StartupTest, ExternalServiceHealthyOrNot) {
  struct Case {
    bool healthy;
    std::vector<std::string> lines;
    Event last;
  };
  const Case cases[] = {
      {true,
       {"out: 🚀 Connecting to external Pelorin service",
        "out: ✅ Connected to external Pelorin service"},
       {"service:ready", "Connected to external Pelorin service!"}},
      {false,
       {"out: 🚀 Connecting to external Pelorin service",
        "err: External Pelorin service not healthy: Service failed to become healthy within 10 "
        "seconds"},
       {"service:error",
        "External service not healthy: Service failed to become healthy within 10 seconds"}},
  };
  for (const auto& c : cases) {
    testing::FakeConsole lines;
    testing::FakeEvents sent;
    testing::FakeDialogs shown;
    EngineSlot external_slot;
    daemon.healthy = c.healthy;
    initialize_service({lines, sent, shown, clock, daemon, external_slot}, ServiceMode::External);
    EXPECT_EQ(lines.lines(), c.lines);
    ASSERT_FALSE(sent.events().empty());
    EXPECT_EQ(sent.events().front(),
              (Event{"service:starting", "Connecting to external Pelorin service..."}));
    EXPECT_EQ(sent.events().back(), c.last);
    // External mode reports an unhealthy service through the console and an event, never through a
    // dialog.
    EXPECT_TRUE(shown.shown().empty());
    EXPECT_TRUE(external_slot.stored());
    // External mode stores its result but hosts no engine, so the slot is empty either way.
    EXPECT_TRUE(external_slot.empty());
  }
}

// The page address comes from daemon.service_api_url(), not from a health answer.
TEST_F(StartupTest, ExternalModeTellsThePageWhereTheServiceListens) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7888", "http://127.0.0.1:7888"},
      {"http://127.0.0.1:17999", "http://127.0.0.1:17999"},
  };
  for (const auto& [service, page] : cases) {
    SCOPED_TRACE(service);
    EngineSlot external_slot;
    daemon.api_url = service;
    daemon.healthy = false;  // the page is told the address whether or not the service answers
    initialize_service({console, events, dialogs, clock, daemon, external_slot},
                       ServiceMode::External);
    EXPECT_EQ(runtime_config(external_slot), (nlohmann::json{{"pelorin_api_url", page}}));
  }
}

// The failure reported before ready() emits nothing at first; it comes out after the ready event
// and before the failure reported after ready().
TEST(LateFailure, ComesAfterReadyAsALineAndAnEvent) {
  testing::FakeConsole console;
  testing::FakeEvents events;
  LateFailureReporter late(console, events);
  late.failed("Inbox watcher ended");  // before "service:ready" went out: held back
  EXPECT_TRUE(events.events().empty());
  events.emit("service:ready", "Embedded Pelorin service is ready!");
  late.ready();
  late.failed("REST API ended");
  EXPECT_EQ(
      events.events(),
      (std::vector<Event>{{"service:ready", "Embedded Pelorin service is ready!"},
                          {"service:error", "Embedded Pelorin service failed: Inbox watcher ended"},
                          {"service:error", "Embedded Pelorin service failed: REST API ended"}}));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"err: ❌ Embedded Pelorin service failed: Inbox watcher ended",
                                      "err: ❌ Embedded Pelorin service failed: REST API ended"}));
}

// Only the API fields are set; the rest of the Config keeps its defaults.
std::unique_ptr<service::EmbeddedPelorinService> host_with_api(const char* host, std::uint16_t port,
                                                               bool enabled) {
  config::Config config;
  config.api.host = host;
  config.api.port = port;
  config.api.enabled = enabled;
  return std::make_unique<service::EmbeddedPelorinService>(config);
}

// The slot and the runtime-configuration calls' one wait, as the shell holds them.
struct AddressWaits {
  // `wait` is how long a question waits for the slot to be stored before it is refused.
  explicit AddressWaits(std::chrono::milliseconds wait) : waits(slot, pool, wait) {}

  // The promise is shared because the callback may run on the pool after ask() returns; the future
  // is taken before the call so no answer can be missed.
  std::future<CommandResult> ask() {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto result = answer->get_future();
    get_runtime_config(slot, waits, [answer](CommandResult r) { answer->set_value(r); });
    return result;
  }

  EngineSlot slot;
  SlotWaits waits;
  TaskPool pool;  // last: its task ends before what it uses goes
};

// The page asks as soon as it loads, usually before the start-up task has stored its result:
// the answer waits for that result and is then the final address.
TEST(RuntimeConfig, AskedBeforeTheStartUpTaskFinishedAnswersAfterItWithTheFinalAddress) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<service::EmbeddedPelorinService>()> host;
    const char* url;
  };
  const Case cases[] = {
      {"default", [] { return host_with_api("127.0.0.1", 7888, true); }, "http://127.0.0.1:7888"},
      {"moved", [] { return host_with_api("127.0.0.1", 7889, true); }, "http://127.0.0.1:7889"},
      {"wildcard", [] { return host_with_api("0.0.0.0", 7999, true); }, "http://127.0.0.1:7999"},
      {"API off", [] { return host_with_api("127.0.0.1", 7888, false); }, ""},
      {"start failed", [] { return nullptr; }, ""},
  };
  for (const auto& c : cases) {
    AddressWaits start_up(30s);
    auto answer = start_up.ask();
    // The 100 ms timeout shows that the question is still pending before the store; the 30 s wait
    // keeps it from being refused meanwhile.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << c.name;
    // Storing the host, or nullptr for a failed start, is what lets the pending question answer.
    start_up.slot.store(c.host());
    EXPECT_EQ(answer.get().value, nlohmann::json({{"pelorin_api_url", c.url}})) << c.name;
  }
}

TEST(RuntimeConfig, AStartUpThatOutlastsTheWaitIsRefusedForTheCallerToAskAgain) {
  // With a 10 ms wait and nothing stored, the question is refused; after the store, a new question
  // answers with the address.
  AddressWaits start_up(10ms);
  EXPECT_EQ(start_up.ask().get().error, "The engine is still starting");
  start_up.slot.store(host_with_api("127.0.0.1", 7889, true));
  EXPECT_EQ(start_up.ask().get().value["pelorin_api_url"], "http://127.0.0.1:7889");
}

}  // namespace
}  // namespace pelorin::desktop
