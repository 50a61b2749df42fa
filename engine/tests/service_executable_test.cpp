// The standalone `pelorin` program, driven as an operator would: real processes, real ports,
// a real webhook receiver, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "service/default_config.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/http_receiver.h"
#include "support/listening_port.h"
#include "support/mllp_client.h"
#include "support/port_holder.h"
#include "support/temp_dir.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same fixed message the engine tests send; the reply must echo its control id.
const std::string kMessage =
    "MSH|^~\\&|SEND|SFAC|RECV|RFAC|20250101120000||ADT^A01|CTRL-1|P|2.5\rPID|1||123^^^H^MR||DOE^JO";

// Environment of a user whose home is `home`, with no XDG folders of their own.
std::map<std::string, std::optional<std::string>> home_env(const fs::path& home) {
  // Entries set to nullopt stand for the two XDG variables the child must run without, so both
  // user folders fall back to HOME.
  return {
      {"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

// Each attempt uses its own client with a 2 s limit. Exceptions from a port that is not listening
// yet are swallowed, and the probe retries every 50 ms until `timeout`.
bool wait_live(std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      HttpClient client(port, 2s);
      if (client.get("/livez").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string engine_config(std::uint16_t tcp_port, std::uint16_t api_port, const std::string& url,
                          const fs::path& queue_dir) {
  // The URL and queue folder go into YAML double quotes without escaping, so callers pass only
  // values free of quotes and backslashes.
  return "tcp:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(tcp_port) +
         "\napi:\n  port: " + std::to_string(api_port) + "\nworkers:\n  count: 2\nsinks:\n" +
         "  - type: webhook\n    url: \"" + url + "\"\n    timeout: 30\nredb:\n  data_dir: \"" +
         queue_dir.string() + "\"\n";
}

TEST(ExecutableTest, FirstStartWritesTheDefaultsAndDeliversAMessage) {
  // The default configuration's ports: a broker left running beside the tests holds them.
  auto taken = taken_ports_text({7700, 7888, 7500});
  // These are the fixed ports of the default template; if anything holds one, the test stops early
  // and names the holder instead of failing later.
  ASSERT_TRUE(taken.empty()) << taken;
  TempDir home;
  HttpReceiver webhook(7500);
  // PELORIN_EXECUTABLE names the program under test. The child writes to engine.log, and output()
  // is what the failure messages print.
  ChildProcess engine({PELORIN_EXECUTABLE}, home_env(home.path()), home / "engine.log");
  ASSERT_TRUE(wait_live(7888)) << engine.output();

  auto config_dir = home / ".config" / "pelorin";
  auto inbox = home / ".local" / "share" / "pelorin" / "inbox";
  // A first start writes exactly the default text, with the per-user inbox path filled in.
  EXPECT_EQ(read_file(config_dir / "config.yaml"), service::default_config_yaml(inbox));
  EXPECT_TRUE(fs::is_directory(inbox / "processed"));
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / "pelorin" / "queue" / "queue.redb"));

  MllpClient client("127.0.0.1", 7700);
  ASSERT_TRUE(client.send_frame(kMessage));
  auto reply = client.read_until_closed();
  // The positive acknowledgement must carry the message's control id.
  EXPECT_NE(reply.bytes.find("MSA|AA|CTRL-1|"), std::string::npos) << reply.bytes;
  ASSERT_TRUE(webhook.wait_for_requests(1)) << engine.output();
  auto request = webhook.requests().front();
  // The path comes from the default sink URL in the template.
  EXPECT_EQ(request.target, "/hl7-messages");
  EXPECT_NE(request.body.find("CTRL-1"), std::string::npos) << request.body;

  engine.send_signal(SIGTERM);
  // SIGTERM must end the program with status 0 within 40 s.
  EXPECT_EQ(engine.wait_for_exit(40s), 0) << engine.output();
}

TEST(ExecutableTest, AnExistingConfigIsUntouchedAndItsQueueFolderIgnored) {
  TempDir home;
  auto config_dir = home / ".config" / "pelorin";
  fs::create_directories(config_dir);
  auto api_port = free_tcp_port();
  // This file names its own queue folder, `elsewhere`; the engine must use the per-user queue
  // folder instead and never create that one.
  const auto own =
      engine_config(free_tcp_port(), api_port, "http://127.0.0.1:9/x", home / "elsewhere");
  std::ofstream(config_dir / "config.yaml") << own;

  ChildProcess engine({PELORIN_EXECUTABLE}, home_env(home.path()), home / "engine.log");
  ASSERT_TRUE(wait_live(api_port)) << engine.output();
  // Compared byte for byte: an existing file is never rewritten.
  EXPECT_EQ(read_file(config_dir / "config.yaml"), own);
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / "pelorin" / "queue" / "queue.redb"));
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  // SIGINT ends the program with status 0, the same as SIGTERM.
  engine.send_signal(SIGINT);
  EXPECT_EQ(engine.wait_for_exit(40s), 0) << engine.output();
}

// A configuration file without a queue folder of its own keeps the queue in the per-user data
// folder, never in the temporary folder that the system may empty, and says where it is.
TEST(ExecutableTest, AConfigWithoutADataDirKeepsTheQueueInTheUserDataFolder) {
  TempDir home;
  auto api_port = free_tcp_port();
  auto config_file = home / "pelorin.yaml";
  // No redb section at all, so the queue location comes only from the user folders.
  std::ofstream(config_file) << "tcp:\n  host: \"127.0.0.1\"\n  port: " << free_tcp_port()
                             << "\napi:\n  port: " << api_port
                             << "\nsinks:\n  - type: webhook\n    url: \"http://127.0.0.1:9/x\"\n";
  ChildProcess engine({PELORIN_EXECUTABLE, "--config", config_file.string()}, home_env(home.path()),
                      home / "engine.log");
  ASSERT_TRUE(wait_live(api_port)) << engine.output();
  auto queue_file = home / ".local" / "share" / "pelorin" / "queue" / "queue.redb";
  EXPECT_TRUE(fs::exists(queue_file)) << engine.output();
  // The start log names the chosen queue path, so an operator can find it.
  EXPECT_NE(engine.output().find("Initializing queue storage path=" + queue_file.string()),
            std::string::npos)
      << engine.output();
  engine.send_signal(SIGTERM);
  EXPECT_EQ(engine.wait_for_exit(40s), 0) << engine.output();
}

// Each start failure ends the program with status 1 and the reason on standard error.
TEST(ExecutableTest, StartFailuresAreReported) {
  TempDir home;
  auto config_dir = home / ".config" / "pelorin";
  fs::create_directories(config_dir);
  auto config_file = config_dir / "config.yaml";
  auto tcp_port = free_tcp_port();
  auto api_port = free_tcp_port();

  struct Case {
    // `expected` is matched as a substring after the failure marker. `taken` names a port to hold
    // for the case's run.
    std::string name, config, expected;
    std::optional<std::uint16_t> taken;
  } cases[] = {
      {"malformed", "tcp: [\n",
       "Failed to load configuration from '" + config_file.string() + "': ", std::nullopt},
      {"no sinks", "tcp:\n  port: 7700\nsinks: []\n",
       "Configuration validation failed: At least one sink must be configured. Please check "
       "your config settings.",
       std::nullopt},
      {"tcp port taken", engine_config(tcp_port, api_port, "http://127.0.0.1:9/x", home / "q"),
       "TCP port 127.0.0.1:" + std::to_string(tcp_port) +
           " is already in use. Please close the application using this port or change the "
           "port in settings.",
       tcp_port},
      {"api port taken", engine_config(tcp_port, api_port, "http://127.0.0.1:9/x", home / "q"),
       "API port 127.0.0.1:" + std::to_string(api_port) +
           " is already in use. Please close the application using this port or change the "
           "port in settings.",
       api_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncated and rewritten for every case, because all cases share the default config location.
    std::ofstream(config_file, std::ios::trunc) << c.config;
    std::optional<ListeningPort> holder;
    if (c.taken) {
      holder.emplace(*c.taken);
      // Makes sure the holder got exactly the port the config names, not some other free port.
      ASSERT_EQ(holder->port(), *c.taken);
    }
    ChildProcess engine({PELORIN_EXECUTABLE}, home_env(home.path()), home / "engine.log");
    EXPECT_EQ(engine.wait_for_exit(20s), 1) << engine.output();
    EXPECT_NE(engine.output().find("❌ " + c.expected), std::string::npos) << engine.output();
    // A start that fails leaves the user's file as it was.
    EXPECT_EQ(read_file(config_file), c.config);
  }
}

// Both listeners pass their own port check, yet the second cannot bind: a start failure, not
// a broker that says it is ready without its REST API.
TEST(ExecutableTest, AListenerThatCannotBindFailsTheStart) {
  TempDir home;
  auto port = free_tcp_port();
  auto config_file = home / "pelorin.yaml";
  // The same port for MLLP and REST. Each passes its own availability check because neither is
  // bound yet.
  std::ofstream(config_file) << engine_config(port, port, "http://127.0.0.1:9/x", home / "queue");
  ChildProcess engine({PELORIN_EXECUTABLE, "--config", config_file.string()}, home_env(home.path()),
                      home / "engine.log");
  EXPECT_EQ(engine.wait_for_exit(20s), 1) << engine.output();
  EXPECT_NE(engine.output().find("❌ REST API failed on 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use."),
            std::string::npos)
      << engine.output();
  // The ready line must never appear when the REST API failed to bind.
  EXPECT_EQ(engine.output().find("is ready and processing messages"), std::string::npos)
      << engine.output();
}

TEST(ExecutableTest, AReadOnlyInboxIsRefused) {
  // Root can write into read-only folders, so this check cannot fail for root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir home;
  auto inbox = home / ".local" / "share" / "pelorin" / "inbox";
  fs::create_directories(inbox);
  // Read and search only, so the start's write probe fails.
  fs::permissions(inbox, fs::perms::owner_read | fs::perms::owner_exec);
  ChildProcess engine({PELORIN_EXECUTABLE}, home_env(home.path()), home / "engine.log");
  EXPECT_EQ(engine.wait_for_exit(20s), 1) << engine.output();
  EXPECT_NE(engine.output().find("❌ Directory '" + inbox.string() + "' is not writable: "),
            std::string::npos)
      << engine.output();
  // Restored so the temporary folder can be deleted afterwards.
  fs::permissions(inbox, fs::perms::owner_all);
}

// A stop while a webhook is still answering lets the delivery end and exits 0 in time.
TEST(ExecutableTest, SigtermDuringDeliveryStopsGracefully) {
  TempDir home;
  HttpReceiver webhook;
  // The webhook answers each request only after 2 s, so the stop arrives while a delivery is in
  // progress.
  webhook.reply_with(HttpReply(204).after(2s));
  auto tcp_port = free_tcp_port();
  auto api_port = free_tcp_port();
  auto config_file = home / "pelorin.yaml";
  std::ofstream(config_file) << engine_config(tcp_port, api_port, webhook.url(), home / "queue");

  ChildProcess engine({PELORIN_EXECUTABLE, "--config", config_file.string()}, home_env(home.path()),
                      home / "engine.log");
  ASSERT_TRUE(wait_live(api_port)) << engine.output();
  MllpClient client("127.0.0.1", tcp_port);
  ASSERT_TRUE(client.send_frame(kMessage));
  // The MLLP acknowledgement arrives before the webhook has answered.
  EXPECT_FALSE(client.read_until_closed().bytes.empty());
  ASSERT_TRUE(webhook.wait_for_requests(1)) << engine.output();

  auto stop_started = std::chrono::steady_clock::now();
  engine.send_signal(SIGTERM);
  EXPECT_EQ(engine.wait_for_exit(40s), 0) << engine.output();
  // Bounded well below the 40 s exit wait, and below the sink's 30 s timeout, so the stop cannot
  // pass by waiting out the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 15s);
  EXPECT_NE(engine.output().find("All embedded services stopped successfully"), std::string::npos)
      << engine.output();
}

TEST(ExecutableTest, ASecondEngineOnTheSameQueueIsRefused) {
  TempDir home;
  auto first_file = home / "first.yaml";
  auto second_file = home / "second.yaml";
  auto first_api = free_tcp_port();
  std::ofstream(first_file) << engine_config(free_tcp_port(), first_api, "http://127.0.0.1:9/x",
                                             home / "queue");
  // Different ports but the same queue folder, so the queue lock is the only conflict between the
  // two engines.
  std::ofstream(second_file) << engine_config(free_tcp_port(), free_tcp_port(),
                                              "http://127.0.0.1:9/x", home / "queue");
  ChildProcess first({PELORIN_EXECUTABLE, "--config", first_file.string()}, home_env(home.path()),
                     home / "first.log");
  ASSERT_TRUE(wait_live(first_api)) << first.output();
  ChildProcess second({PELORIN_EXECUTABLE, "--config", second_file.string()}, home_env(home.path()),
                      home / "second.log");
  // The second engine must exit with status 1 while the first is still live.
  EXPECT_EQ(second.wait_for_exit(20s), 1) << second.output();
  EXPECT_NE(second.output().find("is in use by another Pelorin engine"), std::string::npos)
      << second.output();
  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait_for_exit(40s), 0) << first.output();
}

// A test that needs a fixed port says what holds it, rather than "Address already in use".
TEST(ExecutableTest, ATakenPortIsNamedWithItsHolder) {
  auto port = free_tcp_port();
  // Returns an empty string while nothing holds the port.
  EXPECT_EQ(port_taken_text(port), "");
  ListeningPort holder(port);
  ASSERT_EQ(holder.port(), port);
  std::string comm;
  // The holder is this test process, so its name comes from the first line of /proc/self/comm and
  // its pid from getpid.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(port_taken_text(port), "port " + std::to_string(port) + " is taken by " + comm +
                                       " (pid " + std::to_string(::getpid()) +
                                       "): stop it and run the test again");
}

TEST(ExecutableTest, HelpAndVersion) {
  TempDir home;
  ChildProcess version({PELORIN_EXECUTABLE, "--version"}, {}, home / "version.log");
  EXPECT_EQ(version.wait_for_exit(10s), 0);
  EXPECT_EQ(version.output(), "pelorin 0.1.1\n");
  ChildProcess bad({PELORIN_EXECUTABLE, "--bogus"}, {}, home / "bad.log");
  // An unknown argument exits with status 2, unlike the start failures, which exit with 1.
  EXPECT_EQ(bad.wait_for_exit(10s), 2);
  EXPECT_NE(bad.output().find("unknown argument --bogus"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::testing
