// Installing the background service from embedded mode through the headless shell, against a
// `systemctl` stand-in that really runs the unit (the real `pelorin` engine, copied into the
// test's private folder), in a private home on free ports: the service is reached where the
// user's configuration puts it, an install that cannot go ahead never interrupts the broker,
// one whose hand-over fails leaves a broker running with every acknowledged message, ports
// that another user takes in the hand-over fail the install, and a failed install leaves no
// unit behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/http_receiver.h"
#include "support/mllp_client.h"
#include "support/other_user_listener.h"
#include "support/shell_process.h"
#include "support/systemd_stand_in.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelorin::testing::HttpClient;
using pelorin::testing::HttpReceiver;
using pelorin::testing::HttpReply;
using pelorin::testing::MllpClient;
using testing::OtherUserListener;
using testing::PortToTake;
using testing::ShellProcess;
using testing::SystemdStandIn;
using testing::TempFolder;
using testing::write_file;

bool livez(std::uint16_t port) {
  try {
    HttpClient client(port, 1s);
    return client.get("/livez").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool wait_for_livez(std::uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (livez(port)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Asks /livez over and over while it lives and counts the answers that were not 200.
class LivezWatch {
 public:
  // Asks once before it returns, so that a call that ends at once is still watched.
  explicit LivezWatch(std::uint16_t port) : port_(port) {
    ask();
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(20ms);
        ask();
      }
    });
  }
  ~LivezWatch() {
    stop_ = true;
    thread_.join();
  }
  int missed() const { return missed_; }
  int asked() const { return asked_; }

 private:
  void ask() {
    ++asked_;
    if (!livez(port_)) ++missed_;
  }

  const std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> missed_{0}, asked_{0};
  std::thread thread_;
};

class ServiceTakeoverTest : public ::testing::Test {
 protected:
  ServiceTakeoverTest()
      : tcp_port_(pelorin::testing::free_tcp_port()), api_port_(pelorin::testing::free_tcp_port()) {
    while (api_port_ == tcp_port_ || api_port_ == 7888)
      api_port_ = pelorin::testing::free_tcp_port();
    // The service's executable must lie where only we may write, wherever the build lives.
    std::filesystem::create_directories(engine_dir());
    std::filesystem::copy_file(PELORIN_ENGINE_EXECUTABLE, engine_dir() / "pelorin");
  }

  void write_config(const std::string& webhook, int timeout_seconds = 1) const {
    write_file(root.path() / "config/pelorin/config.yaml",
               "tcp:\n  port: " + std::to_string(tcp_port_) + "\n  host: 127.0.0.1\n" +
                   "watcher:\n  enabled: false\n"
                   "workers:\n  count: 1\n  max_attempts: 100\n"
                   "api:\n  port: " +
                   std::to_string(api_port_) + "\n  host: 127.0.0.1\n" +
                   "sinks:\n  - type: webhook\n    url: \"" + webhook +
                   "\"\n    timeout: " + std::to_string(timeout_seconds) + "\n");
  }

  std::unique_ptr<ShellProcess> start_shell(const std::filesystem::path& engine_dir) const {
    return std::make_unique<ShellProcess>(
        std::vector<std::string>{PELORIN_SHELL_EXECUTABLE, "--service-control", "--engine-dir",
                                 engine_dir.string()},
        std::map<std::string, std::string>{{"HOME", (root.path() / "home").string()},
                                           {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                           {"XDG_DATA_HOME", (root.path() / "data").string()}});
  }

  std::filesystem::path engine_dir() const { return root.path() / "engine"; }
  std::filesystem::path unit_file() const {
    return root.path() / "config/systemd/user/com.vantyr.pelorin.service";
  }

  TempFolder root{TempFolder::Under::TrustedChain};
  std::uint16_t tcp_port_;
  std::uint16_t api_port_;
};

TEST_F(ServiceTakeoverTest, InstallWithTheApiOnAnotherPortSucceedsAndReportsRunning) {
  SystemdStandIn systemd;
  HttpReceiver webhook;
  write_config(webhook.url());
  {
    auto shell = start_shell(engine_dir());
    shell->wait_json("event", "service:ready");
    ASSERT_TRUE(livez(api_port_));  // the embedded engine, on the user's port
    EXPECT_EQ(shell->call(1, "setup_daemon_service"), (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_TRUE(systemd.running()) << systemd.log();
    EXPECT_EQ(shell->call(2, "check_service_status"),
              (json{{"id", 2}, {"ok", {{"installed", true}, {"running", true}}}}));
    EXPECT_TRUE(livez(api_port_));  // now the service
  }
  // The next start finds the service installed: external mode, on the same address.
  auto shell = start_shell(engine_dir());
  const auto ready = shell->wait_json("event", "service:ready");
  EXPECT_EQ(ready["payload"], "Connected to external Pelorin service!");
  EXPECT_EQ(shell->call(3, "get_service_mode")["ok"], "external");
  EXPECT_EQ(shell->call(4, "get_runtime_config")["ok"],
            (json{{"pelorin_api_url", "http://127.0.0.1:" + std::to_string(api_port_)}}));
}

TEST_F(ServiceTakeoverTest, AnInstallThatCannotGoAheadNeverInterruptsTheBroker) {
  TempFolder nothing_here{TempFolder::Under::TrustedChain};
  ::chmod(nothing_here.path().c_str(), 0755);
  TempFolder shared{TempFolder::Under::TrustedChain};
  ::chmod(shared.path().c_str(), 0777);  // another user could swap the program
  std::filesystem::copy_file(PELORIN_ENGINE_EXECUTABLE, shared.path() / "pelorin");
  struct Case {
    const char* name;
    bool service_manager;
    std::filesystem::path engine_dir;
    std::string error;
  };
  const Case cases[] = {
      {"no engine executable", true, nothing_here.path(),
       "Binary not found at:\n  " + (nothing_here.path() / "pelorin").string()},
      {"no service manager", false, engine_dir(),
       "Failed to detect service manager: No per-user service manager found (neither launchctl "
       "nor a systemd user manager)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SystemdStandIn> systemd;
    TempFolder empty_path;
    std::optional<testing::ScopedEnv> no_tools;
    if (c.service_manager)
      systemd.emplace();
    else
      no_tools.emplace("PATH", empty_path.path().string());
    HttpReceiver webhook;
    write_config(webhook.url());
    auto shell = start_shell(c.engine_dir);
    shell->wait_json("event", "service:ready");
    ASSERT_TRUE(livez(api_port_));
    {
      LivezWatch watch(api_port_);
      EXPECT_EQ(shell->call(1, "setup_daemon_service"), (json{{"id", 1}, {"error", c.error}}));
      EXPECT_GT(watch.asked(), 0);
      EXPECT_EQ(watch.missed(), 0);
    }
    for (const auto& line : shell->lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Stopping embedded Pelorin service")));
    }
    if (systemd) {
      EXPECT_FALSE(systemd->running());
    }
  }
  // The same for an executable in a folder others may write to, refused before anything stops.
  SystemdStandIn systemd;
  HttpReceiver webhook;
  write_config(webhook.url());
  auto shell = start_shell(shared.path());
  shell->wait_json("event", "service:ready");
  LivezWatch watch(api_port_);
  const auto answer = shell->call(1, "setup_daemon_service");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_THAT(answer["error"].get<std::string>(),
              ::testing::EndsWith(": its folder is writable by group or others"));
  EXPECT_EQ(watch.missed(), 0);
  EXPECT_FALSE(systemd.running());
}

TEST_F(ServiceTakeoverTest, AnInstallWhileADeliveryHangsLeavesABrokerAndTheAcknowledgedMessage) {
  SystemdStandIn systemd;
  auto webhook = std::make_unique<HttpReceiver>();
  webhook->reply_with(HttpReply(204).after(120s));  // answers long after any stop bound
  write_config(webhook->url(), 14);
  auto shell = start_shell(engine_dir());
  shell->wait_json("event", "service:ready");

  {
    MllpClient client("127.0.0.1", tcp_port_);
    ASSERT_TRUE(
        client.send_frame("MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG1|P|2.5\r"
                          "PID|1||12345^^^HOSP^MR||DOE^JOHN\r"));
    const auto ack = client.read_until_closed();
    ASSERT_NE(ack.bytes.find("MSA|AA|MSG1"), std::string::npos);
  }
  ASSERT_TRUE(webhook->wait_for_requests(1));  // a worker is in the middle of the delivery

  const std::size_t from = shell->lines().size();
  EXPECT_EQ(shell->call(1, "setup_daemon_service"),
            (json{{"id", 1}, {"error", "The embedded engine did not stop within 10 seconds"}}));
  EXPECT_FALSE(systemd.running());
  // Once the delivery has given up, the engine has stopped and comes back; the page is told.
  const auto told = shell->wait_json("event", "service:error", from);
  EXPECT_EQ(told["payload"], "The embedded engine did not stop within 10 seconds");
  ASSERT_TRUE(wait_for_livez(api_port_, 30s));
  HttpClient api(api_port_);
  const auto listed = json::parse(api.get("/api/messages").body);
  EXPECT_EQ(listed["total"], 1);
  webhook.reset();  // ends the deliveries still waiting, so the shell quits at once
}

TEST_F(ServiceTakeoverTest, PortsTakenByAnotherUserInTheHandOverFailTheInstall) {
  if (const auto why = OtherUserListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool api, mllp;  // which ports the other user's program takes
    std::string named;
  };
  const Case cases[] = {
      {"the REST port", true, false, "API port 127.0.0.1:" + std::to_string(api_port_)},
      {"the MLLP port", false, true, "TCP port 127.0.0.1:" + std::to_string(tcp_port_)},
      {"both", true, true, "API port 127.0.0.1:" + std::to_string(api_port_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemdStandIn systemd;
    HttpReceiver webhook;
    write_config(webhook.url());
    auto shell = start_shell(engine_dir());
    shell->wait_json("event", "service:ready");
    // It polls bind() from now on, and gets the ports the moment the embedded engine lets go.
    std::vector<PortToTake> ports;
    if (c.api) ports.push_back({"127.0.0.1", api_port_});
    if (c.mllp) ports.push_back({"0.0.0.0", tcp_port_});
    OtherUserListener other(ports);
    EXPECT_EQ(shell->call(1, "setup_daemon_service"),
              (json{{"id", 1}, {"error", c.named + " is held by another user"}}));
    EXPECT_TRUE(other.wait_holding(1s)) << other.output();
    EXPECT_FALSE(std::filesystem::exists(unit_file()));
    EXPECT_FALSE(systemd.running()) << systemd.log();
  }
}

TEST_F(ServiceTakeoverTest,
       AServiceThatNeverBecomesHealthyLeavesNoUnitAndTheNextStartRunsEmbedded) {
  const auto silent = root.path() / "silent";
  write_file(silent / "pelorin", "#!/bin/sh\nexec sleep 600\n", 0755);
  ::chmod(silent.c_str(), 0755);
  SystemdStandIn systemd;
  HttpReceiver webhook;
  write_config(webhook.url());
  {
    auto shell = start_shell(silent);
    shell->wait_json("event", "service:ready");
    EXPECT_EQ(shell->call(1, "setup_daemon_service"),
              (json{{"id", 1}, {"error", "Service failed to become healthy within 10 seconds"}}));
    EXPECT_FALSE(std::filesystem::exists(unit_file()));
    EXPECT_FALSE(systemd.running()) << systemd.log();
  }
  auto shell = start_shell(silent);
  EXPECT_EQ(shell->call(2, "get_service_mode")["ok"], "embedded");
  shell->wait_json("event", "service:ready");
  EXPECT_TRUE(livez(api_port_));
}

}  // namespace
}  // namespace pelorin::desktop
