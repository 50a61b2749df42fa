// The background-service operations and the setup flow over a scripted service manager and
// probe: events, texts, and the hand-over from the embedded engine.
#include "daemon/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "common/error.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Event;
using testing::FakeClock;
using testing::FakeEvents;
using testing::ScriptedProbe;
using testing::TempFolder;

// A service manager that keeps its state in memory and logs what was asked of it.
struct FakeManager {
  // State starts NotInstalled; a non-empty *_error makes the matching ManagerView method throw
  // Error with that text after it has been logged.
  AgentState state = AgentState::NotInstalled;
  std::string start_error, install_error, status_error, stop_error;
  std::vector<std::string> calls;
};

// Adapts the shared FakeManager to ServiceManager, so every manager the factory builds reads and
// writes one state and one call log; each call is logged before it can fail, so failed attempts
// still show in calls.
class ManagerView final : public ServiceManager {
 public:
  explicit ManagerView(FakeManager& m) : m_(m) {}
  // Logs the path it receives, which lets tests check that install gets the canonical executable
  // path; a successful install leaves the service Running.
  void install(const std::filesystem::path& executable) override {
    m_.calls.push_back("install " + executable.string());
    if (!m_.install_error.empty()) throw Error(m_.install_error);
    m_.state = AgentState::Running;
  }
  void uninstall() override {
    m_.calls.push_back("uninstall");
    m_.state = AgentState::NotInstalled;
  }
  void start() override {
    m_.calls.push_back("start");
    if (!m_.start_error.empty()) throw Error(m_.start_error);
    m_.state = AgentState::Running;
  }
  void stop() override {
    m_.calls.push_back("stop");
    if (!m_.stop_error.empty()) throw Error(m_.stop_error);
    m_.state = AgentState::Stopped;
  }
  AgentState status() override {
    m_.calls.push_back("status");
    if (!m_.status_error.empty()) throw Error(m_.status_error);
    return m_.state;
  }

 private:
  // Held by reference: the FakeManager must outlive every view built over it.
  FakeManager& m_;
};

struct Handover final : EngineHandover {
  bool hosted = true;  // the shell hosts an embedded engine
  bool running = true;
  std::string stop_error;  // when set, the engine does not stop in time
  std::vector<std::string> calls;
  // When set, resume copies the manager's state at that moment, so a test can check the service
  // was already removed before the engine came back.
  const FakeManager* manager = nullptr;
  AgentState service_at_resume{};
  bool hosts_engine() override { return hosted; }
  // Throws stop_error before clearing running, so a failed release leaves the engine marked as
  // running.
  void release(EventSink&) override {
    calls.push_back("release");
    if (!stop_error.empty()) throw Error(stop_error);
    running = false;
  }
  void resume(EventSink&, const std::string& reason) override {
    calls.push_back("resume: " + reason);
    if (manager) service_at_resume = manager->state;
    running = true;
  }
};

// One expected event: its name and its text, compared as a pair against what FakeEvents recorded.
Event ev(const char* name, const char* text) {
  return {name, text};
}

const Event kChecking = ev("service:checking", "Checking service status");
const Event kStarting = ev("service:starting", "Starting daemon service");
const Event kHealth = ev("service:health_check", "Waiting for service to become healthy");
// These three share the event name service:installing and differ only in their text, so the
// sequences below tell them apart by text.
const Event kReinstalling = ev("service:installing", "Reinstalling service");
const Event kInstalling = ev("service:installing", "Installing service");
const Event kInstallingDaemon = ev("service:installing", "Installing daemon service");

class ServiceControlTest : public ::testing::Test {
 protected:
  // Fixed 0755 modes for the folder, bin and the script, so the executable's permissions do not
  // depend on the process umask.
  ServiceControlTest() {
    ::chmod(dir.path().c_str(), 0755);
    testing::write_file(dir.path() / "bin/pelorin", "#!/bin/sh\n", 0755);
    ::chmod((dir.path() / "bin").c_str(), 0755);
  }

  // The factory throws when manager_available is false; otherwise it builds a fresh view over
  // manager. The executable candidates are, in order, a path through res/.. that never exists and
  // pelorin under bin (or under "nowhere" when with_engine is false), and a failed lookup lists
  // both in that order.
  ServiceControl control(bool with_engine = true, EngineHandover* handover = nullptr) {
    const auto bin = with_engine ? dir.path() / "bin" : dir.path() / "nowhere";
    return ServiceControl(
        {[this]() -> std::unique_ptr<ServiceManager> {
           if (!manager_available) throw Error("no launchctl and no systemd");
           return std::make_unique<ManagerView>(manager);
         },
         probe, clock,
         [this, bin] {
           return std::vector<std::filesystem::path>{dir.path() / "res/../x", bin / "pelorin"};
         },
         handover});
  }

  // Returns the what() text of the setup's exception, or "" when setup succeeds.
  std::string setup_error(ServiceControl& c) {
    try {
      c.setup_daemon_service(events);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TempFolder dir{TempFolder::Under::TrustedChain};
  FakeManager manager;
  bool manager_available = true;
  ScriptedProbe probe;
  FakeClock clock;
  FakeEvents events;
};

TEST_F(ServiceControlTest, SetupFlowEventSequences) {
  struct Case {
    const char* name;
    AgentState state;
    std::vector<bool> probes;
    std::string start_error;
    bool engine_present;
    std::vector<Event> events;
    std::string error;
    std::vector<std::string> calls;
  };
  // Install gets the canonical path, which resolves symlinks in the temporary folder, not the
  // candidate as it was listed.
  const std::string engine =
      "install " + (std::filesystem::canonical(dir.path()) / "bin/pelorin").string();
  const std::string unhealthy = "Service failed to become healthy within 10 seconds";
  // 50 false answers cover both 20-probe waits of the reinstall case, so neither wait ever sees a
  // healthy service.
  const std::vector<bool> never(50, false);
  // In the failure cases a reinstall follows the failed first start: install, start again, and on
  // a second failure stop and uninstall; a failing start skips the health wait, so no kHealth
  // follows its kStarting.
  const Case cases[] = {
      {"installed and healthy",
       AgentState::Running,
       {true},
       "",
       true,
       {kChecking, ev("service:ready", "Service already running")},
       "",
       {"status"}},
      {"installed, starts and becomes healthy",
       AgentState::Stopped,
       {false, false, false, true},
       "",
       true,
       {kChecking, kStarting, kHealth, ev("service:ready", "Service started")},
       "",
       {"status", "start"}},
      {"nothing installed, fresh install",
       AgentState::NotInstalled,
       {false, true},
       "",
       true,
       {kChecking, kInstalling, kInstallingDaemon, kStarting, kHealth,
        ev("service:ready", "Service ready")},
       "",
       {"status", engine, "start"}},
      {"installed but never healthy: reinstall, then fail",
       AgentState::Stopped,
       never,
       "",
       true,
       {kChecking, kStarting, kHealth, kReinstalling, kInstalling, kInstallingDaemon, kStarting,
        kHealth},
       unhealthy,
       {"status", "start", engine, "start", "stop", "uninstall"}},
      {"installed, start fails: reinstall",
       AgentState::Stopped,
       {false, true},
       "Command failed with exit code 5: boom",
       true,
       {kChecking, kStarting, kReinstalling, kInstalling, kInstallingDaemon, kStarting},
       "Failed to start service: Command failed with exit code 5: boom",
       {"status", "start", engine, "start", "stop", "uninstall"}},
      {"nothing installed, no engine",
       AgentState::NotInstalled,
       {false},
       "",
       false,
       {kChecking, kInstalling},
       "",
       {"status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // control() reads the fixture members through this, so every member is reset before each case
    // builds its control.
    manager = FakeManager{};
    manager.state = c.state;
    manager.start_error = c.start_error;
    probe = ScriptedProbe{};
    probe.answers.assign(c.probes.begin(), c.probes.end());
    events.clear();
    auto ctl = control(c.engine_present);
    const auto error = setup_error(ctl);
    // Without the executable the table's error is unused; the expected text lists both candidates,
    // each on its own line indented by two spaces.
    if (c.engine_present) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "Binary not found at:\n  " + (dir.path() / "res/../x").string() + "\n  " +
                           (dir.path() / "nowhere/pelorin").string());
    }
    EXPECT_THAT(events.events(), ElementsAreArray(c.events));
    EXPECT_THAT(manager.calls, ElementsAreArray(c.calls));
  }
}

// With no event sink, 20 failed probes on the fake clock add up to exactly 10 s (20 × 0.5 s), and
// nothing is emitted.
TEST_F(ServiceControlTest, HealthWaitIsTwentyProbesHalfASecondApart) {
  auto ctl = control();
  const auto start = clock.now();
  EXPECT_THROW(ctl.wait_for_daemon_healthy(nullptr), Error);
  EXPECT_EQ(probe.probes, 20);
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ServiceControlTest, APortOfAnotherUserEndsTheWaitAtOnce) {
  // Whatever answers there is not the service, however healthy it says it is.
  probe.last = true;
  probe.taken = "API port 127.0.0.1:7888";
  auto ctl = control();
  const auto start = clock.now();
  try {
    ctl.wait_for_daemon_healthy(nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "API port 127.0.0.1:7888 is held by another user");
  }
  EXPECT_EQ(probe.probes, 0);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(500));
}

// With nothing installed the probe is never asked; once installed, running follows the probe's
// answer, not the manager's Stopped state.
TEST_F(ServiceControlTest, StatusAsksTheProbeOnlyWhenInstalled) {
  auto ctl = control();
  auto status = ctl.check_service_status();
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(probe.probes, 0);
  manager.state = AgentState::Stopped;
  probe.last = true;
  status = ctl.check_service_status();
  EXPECT_TRUE(status.installed);
  EXPECT_TRUE(status.running);
  manager.status_error = "Command failed with exit code 1: x";
  // The inner catch checks the prefixed text and rethrows, so EXPECT_THROW still sees an Error.
  EXPECT_THROW(
      {
        try {
          ctl.check_service_status();
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(),
                       "Failed to check service status: Command failed with exit code 1: x");
          throw;
        }
      },
      Error);
}

// Each operation prefixes the manager's text with what it was doing; a factory failure becomes
// "Failed to detect service manager: ...", and none of these emits events.
TEST_F(ServiceControlTest, OperationTextsCarryTheirPrefix) {
  struct Case {
    const char* name;
    std::function<void(ServiceControl&)> run;
    std::string expected;
  };
  manager.stop_error = "Command failed with exit code 3: stopped";
  manager.start_error = "Command failed with exit code 4: started";
  const Case cases[] = {
      {"stop", [](ServiceControl& c) { c.stop_daemon_service(); },
       "Failed to stop service: Command failed with exit code 3: stopped"},
      {"start", [](ServiceControl& c) { c.start_daemon_service(nullptr); },
       "Failed to start service: Command failed with exit code 4: started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = control();
    try {
      c.run(ctl);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  manager_available = false;
  auto ctl = control();
  try {
    ctl.uninstall_daemon_service();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to detect service manager: no launchctl and no systemd");
  }
  EXPECT_TRUE(events.events().empty());
}

// The release comes before any probe; after a successful setup nothing calls resume, so the
// embedded engine stays stopped.
TEST_F(ServiceControlTest, EmbeddedEngineHandsOverBeforeTheFirstProbe) {
  // The embedded engine would answer /livez itself; it must be gone before anything probes.
  Handover handover;
  probe.answers = {false, true};
  auto ctl = control(true, &handover);
  EXPECT_EQ(setup_error(ctl), "");
  EXPECT_THAT(handover.calls, ElementsAre("release"));
  EXPECT_FALSE(handover.running);
  EXPECT_EQ(events.events().back(), ev("service:ready", "Service ready"));
}

// Whatever fails after the release, the service is stopped and uninstalled before resume, and
// resume receives the error text as its reason; an install that itself fails skips start but is
// still stopped and uninstalled.
TEST_F(ServiceControlTest, AFailedInstallIsRemovedBeforeTheEmbeddedEngineComesBack) {
  // Left installed, the next start would take it for a running service.
  struct Case {
    const char* name;
    std::string install_error;
    std::optional<std::string> taken;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string engine =
      "install " + (std::filesystem::canonical(dir.path()) / "bin/pelorin").string();
  const Case cases[] = {
      {"never healthy",
       "",
       std::nullopt,
       "Service failed to become healthy within 10 seconds",
       {"status", engine, "start", "stop", "uninstall"}},
      {"a port of another user",
       "",
       "TCP port 0.0.0.0:7700",
       "TCP port 0.0.0.0:7700 is held by another user",
       {"status", engine, "start", "stop", "uninstall"}},
      {"the install itself fails",
       "Command failed with exit code 1: Unit file is masked.",
       std::nullopt,
       "Failed to install service: Command failed with exit code 1: Unit file is masked.",
       {"status", engine, "stop", "uninstall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager = FakeManager{};
    manager.install_error = c.install_error;
    probe = ScriptedProbe{};
    probe.taken = c.taken;
    Handover handover;
    handover.manager = &manager;
    auto ctl = control(true, &handover);
    EXPECT_EQ(setup_error(ctl), c.error);
    EXPECT_THAT(manager.calls, ElementsAreArray(c.calls));
    EXPECT_THAT(handover.calls, ElementsAre("release", "resume: " + c.error));
    // NotInstalled at resume shows the uninstall ran before the engine came back.
    EXPECT_EQ(handover.service_at_resume, AgentState::NotInstalled);
    EXPECT_TRUE(handover.running);
  }
}

// Manager detection and the executable lookup happen before the release, so these failures leave
// the engine running and the manager never asked for more than its status.
TEST_F(ServiceControlTest, NothingIsHandedOverUntilTheInstallCanGoAhead) {
  struct Case {
    const char* name;
    bool manager_available;
    AgentState state;
    bool engine_present;
    std::string error;  // "{not found}" stands for the text of a missing executable
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"no service manager",
       false,
       AgentState::NotInstalled,
       true,
       "Failed to detect service manager: no launchctl and no systemd",
       {kChecking, kInstalling}},
      {"no engine executable",
       true,
       AgentState::NotInstalled,
       false,
       "{not found}",
       {kChecking, kInstalling}},
      {"installed, but nothing to reinstall from",
       true,
       AgentState::Stopped,
       false,
       "{not found}",
       {kChecking}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager = FakeManager{};
    manager.state = c.state;
    manager_available = c.manager_available;
    events.clear();
    Handover handover;
    auto ctl = control(c.engine_present, &handover);
    auto error = c.error;
    if (error == "{not found}") {
      error = "Binary not found at:\n  " + (dir.path() / "res/../x").string() + "\n  " +
              (dir.path() / "nowhere/pelorin").string();
    }
    EXPECT_EQ(setup_error(ctl), error);
    EXPECT_TRUE(handover.calls.empty());
    EXPECT_TRUE(handover.running);
    EXPECT_THAT(events.events(), ElementsAreArray(c.events));
    for (const auto& call : manager.calls) EXPECT_EQ(call, "status");
  }
}

// The release's own error ends the setup as it is, with no probe, no install and no resume from
// the flow.
TEST_F(ServiceControlTest, AnEngineThatDoesNotStopInTimeEndsTheSetupBeforeTheService) {
  // The hand-over itself brings the engine back once it has stopped; the flow touches nothing.
  Handover handover;
  handover.stop_error = "The embedded engine did not stop within 10 seconds";
  auto ctl = control(true, &handover);
  EXPECT_EQ(setup_error(ctl), "The embedded engine did not stop within 10 seconds");
  EXPECT_THAT(handover.calls, ElementsAre("release"));
  EXPECT_THAT(manager.calls, ElementsAre("status"));
  EXPECT_EQ(probe.probes, 0);
}

// With no hosted engine the hand-over is skipped entirely, and an install failure is reported as
// "Failed to install service: " plus the manager's text.
TEST_F(ServiceControlTest, NoEmbeddedEngineNothingToHandOver) {
  Handover handover;
  handover.hosted = false;
  handover.running = false;
  manager.install_error = "disk full";
  auto ctl = control(true, &handover);
  EXPECT_EQ(setup_error(ctl), "Failed to install service: disk full");
  EXPECT_TRUE(handover.calls.empty());
  EXPECT_FALSE(handover.running);
}

}  // namespace
}  // namespace pelorin::desktop
