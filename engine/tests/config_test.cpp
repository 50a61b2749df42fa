#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/error.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/overrides.h"
#include "config_printers.h"
#include "support/temp_dir.h"

namespace pelorin::config {
namespace {

std::string validate_error(const Config& config) {
  try {
    Config::validate(config);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::string load_error(const ConfigOverrides& overrides) {
  try {
    Config::load(overrides);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Passes validate(): TCP on, one webhook.
Config valid_config() {
  Config config;
  config.sinks.push_back(SinkConfig::Webhook{"https://hooks.example.com/hl7", "s3cret", 30});
  return config;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(ConfigDefaultsTest, EverySectionHasItsDefaults) {
  Config config;
  EXPECT_EQ(config.tcp.port, 7700);
  EXPECT_TRUE(config.tcp.enabled);
  EXPECT_EQ(config.tcp.host, "0.0.0.0");
  EXPECT_EQ(config.watcher.directory, std::nullopt);
  EXPECT_FALSE(config.watcher.enabled);
  EXPECT_EQ(config.msh_overrides, std::nullopt);
  EXPECT_TRUE(config.sinks.empty());
  EXPECT_EQ(config.workers.count, default_worker_count());
  EXPECT_EQ(config.workers.max_attempts, 10u);
  EXPECT_EQ(config.api.port, 7888);
  EXPECT_EQ(config.api.host, "127.0.0.1");
  EXPECT_TRUE(config.api.enabled);
  EXPECT_EQ(config.redb.data_dir, std::nullopt);
  EXPECT_EQ(config.redb.cache_size, 268435456u);
  EXPECT_EQ(default_tcp_host(), "0.0.0.0");
  EXPECT_EQ(default_api_host(), "127.0.0.1");

  MshOverrides msh;
  EXPECT_FALSE(msh.sending_application || msh.sending_facility || msh.receiving_application ||
               msh.receiving_facility || msh.processing_id);
  EXPECT_FALSE(msh.regenerate_timestamp || msh.regenerate_control_id);
  SinkConfig::Webhook webhook;
  EXPECT_EQ(webhook.timeout, 30u);
  EXPECT_EQ(webhook.secret, std::nullopt);
}

TEST(ConfigDefaultsTest, WorkerCountIsTwiceTheHardwareThreadsOrEight) {
  EXPECT_EQ(worker_count_for_threads(6), 12u);
  EXPECT_EQ(worker_count_for_threads(1), 2u);
  EXPECT_EQ(worker_count_for_threads(0), 8u);  // unknown

  unsigned threads = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) threads = CPU_COUNT(&set);
#endif
  EXPECT_EQ(default_worker_count(), worker_count_for_threads(threads));
}

TEST(ConfigLoadTest, WithoutPathGivesTheDefaultsWhichNeedASink) {
  Config config = Config::load({});
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(validate_error(config), "At least one sink must be configured");
}

TEST(ConfigLoadTest, ReadFailuresAreTheSystemsMessage) {
  testing::TempDir dir;
  EXPECT_EQ(load_error({.config_path = dir / "missing.yaml"}), std::strerror(ENOENT));
  EXPECT_EQ(load_error({.config_path = dir.path()}), std::strerror(EISDIR));

  write_file(dir / "latin1.yaml", "tcp:\n  host: caf\xe9\nsinks: []\n");
  EXPECT_EQ(load_error({.config_path = dir / "latin1.yaml"}), "stream did not contain valid UTF-8");
}

TEST(ConfigLoadTest, YamlErrorsPassThroughUnchanged) {
  testing::TempDir dir;
  write_file(dir / "config.yaml", "sinks: []\n");
  EXPECT_EQ(load_error({.config_path = dir / "config.yaml"}),
            "missing field `tcp` at line 1 column 1");
}

TEST(ConfigLoadTest, MinimalFileLoadsAndValidates) {
  testing::TempDir dir;
  write_file(dir / "config.yaml",
             "tcp:\nsinks:\n  - type: webhook\n    url: https://hooks.example.com/in\n");
  Config config = Config::load({.config_path = dir / "config.yaml"});
  EXPECT_NO_THROW(Config::validate(config));

  Config expected;
  expected.sinks.push_back(SinkConfig::Webhook{"https://hooks.example.com/in", std::nullopt, 30});
  EXPECT_EQ(config, expected);
}

TEST(ConfigLoadTest, OverridesReplaceLoadedKeys) {
  testing::TempDir dir;
  write_file(dir / "config.yaml", R"(tcp:
  port: 1000
  host: 10.0.0.1
watcher:
  directory: /from/file
msh_overrides:
  sending_facility: FILE_FAC
  receiving_application: FILE_APP
sinks:
  - type: webhook
    url: https://a.example.com
api:
  host: 127.0.0.2
)");
  ConfigOverrides overrides;
  overrides.config_path = dir / "config.yaml";
  overrides.tcp_port = 2000;
  overrides.tcp_enabled = false;
  overrides.watcher_directory = "/inbox";
  overrides.workers_count = 3;
  overrides.workers_max_attempts = 0;
  overrides.sending_application = "BROKER";
  overrides.processing_id = "T";
  overrides.regenerate_control_id = true;
  overrides.redb_data_dir = "/data/queue";
  overrides.redb_cache_size = 1024;
  overrides.api_enabled = false;
  overrides.api_port = 9000;
  overrides.api_host = "0.0.0.0";
  Config config = Config::load(overrides);

  EXPECT_EQ(config.tcp, (TcpConfig{2000, false, "10.0.0.1"}));  // no override for the host
  EXPECT_EQ(config.watcher, (WatcherConfig{"/inbox", true}));
  EXPECT_EQ(config.workers.count, 3u);
  EXPECT_EQ(config.workers.max_attempts, 0u);
  MshOverrides msh;
  msh.sending_application = "BROKER";
  msh.sending_facility = "FILE_FAC";
  msh.receiving_application = "FILE_APP";
  msh.processing_id = "T";
  msh.regenerate_control_id = true;
  EXPECT_EQ(config.msh_overrides, msh);
  EXPECT_EQ(config.redb, (RedbConfig{"/data/queue", 1024}));
  EXPECT_EQ(config.api, (ApiConfig{9000, "0.0.0.0", false}));
  ASSERT_EQ(config.sinks.size(), 1u);  // no override for the sinks
}

TEST(ConfigLoadTest, ExplicitWatcherEnabledWinsOverTheDirectory) {
  Config both = Config::load({.watcher_directory = "/d", .watcher_enabled = false});
  EXPECT_EQ(both.watcher, (WatcherConfig{"/d", false}));

  Config directory_only = Config::load({.watcher_directory = "/d"});
  EXPECT_EQ(directory_only.watcher, (WatcherConfig{"/d", true}));
}

TEST(ConfigLoadTest, OneMshOverrideCreatesOtherwiseEmptyOverrides) {
  Config config = Config::load({.regenerate_timestamp = true});
  MshOverrides expected;
  expected.regenerate_timestamp = true;
  EXPECT_EQ(config.msh_overrides, expected);

  EXPECT_EQ(Config::load({.tcp_port = 1}).msh_overrides, std::nullopt);
}

struct ValidateCase {
  std::string name;
  std::function<void(Config&)> change;
  std::string error;  // empty: passes
};

void set_processing_id(Config& c, std::string id) {
  c.msh_overrides.emplace().processing_id = std::move(id);
}

void set_url(Config& c, std::string url) {
  c.sinks[0].webhook()->url = std::move(url);
}

constexpr const char* kNoInput = "At least one input source (TCP or watcher) must be enabled";
constexpr const char* kNoDirectory = "Watcher directory must be specified when watcher is enabled";
constexpr const char* kNoSink = "At least one sink must be configured";
constexpr const char* kProcessingId =
    "MSH processing_id must be P (Production), T (Test), or D (Debug)";
constexpr const char* kNoWorkers = "Worker count must be greater than 0";
constexpr const char* kBadUrl =
    "Webhook url of sinks[0] must be an http:// or https:// URL with a host";

const ValidateCase kValidateCases[] = {
    ValidateCase{"Valid", [](Config&) {}, ""},
    ValidateCase{"NoInputEvenWithoutSinks",
                 [](Config& c) {
                   c.tcp.enabled = false;
                   c.sinks.clear();
                 },
                 kNoInput},
    ValidateCase{"WatcherWithoutDirectory",
                 [](Config& c) {
                   c.tcp.enabled = false;
                   c.watcher.enabled = true;
                 },
                 kNoDirectory},
    ValidateCase{"WatcherOnlyInput",
                 [](Config& c) {
                   c.tcp.enabled = false;
                   c.watcher = {"/in", true};
                 },
                 ""},
    ValidateCase{"NoSinks", [](Config& c) { c.sinks.clear(); }, kNoSink},
    ValidateCase{"ProcessingIdLowerCase", [](Config& c) { set_processing_id(c, "p"); },
                 kProcessingId},
    ValidateCase{"ProcessingIdTwoLetters", [](Config& c) { set_processing_id(c, "PT"); },
                 kProcessingId},
    ValidateCase{"ProcessingIdLeadingBlank", [](Config& c) { set_processing_id(c, " P"); },
                 kProcessingId},
    ValidateCase{"ProcessingIdEmpty", [](Config& c) { set_processing_id(c, ""); }, kProcessingId},
    ValidateCase{"ProcessingIdP", [](Config& c) { set_processing_id(c, "P"); }, ""},
    ValidateCase{"ProcessingIdT", [](Config& c) { set_processing_id(c, "T"); }, ""},
    ValidateCase{"ProcessingIdD", [](Config& c) { set_processing_id(c, "D"); }, ""},
    ValidateCase{"ProcessingIdUnset", [](Config& c) { c.msh_overrides.emplace(); }, ""},
    ValidateCase{"NoWorkers", [](Config& c) { c.workers.count = 0; }, kNoWorkers},
    ValidateCase{"ZeroAttemptsAndPortsPass",
                 [](Config& c) {
                   c.workers.max_attempts = 0;
                   c.tcp.port = 0;
                   c.api.port = 0;
                 },
                 ""},
    ValidateCase{"SamePortTwicePasses", [](Config& c) { c.api.port = c.tcp.port; }, ""},
    ValidateCase{"MaxWorkers", [](Config& c) { c.workers.count = 1024; }, ""},
    ValidateCase{"TooManyWorkers", [](Config& c) { c.workers.count = 1u << 30; },
                 "Worker count must not exceed " +
                     std::to_string(std::max<std::size_t>(1024, default_worker_count()))},
    // HL7 delimiters or line breaks in an MSH text would corrupt every message.
    ValidateCase{"MshPipe",
                 [](Config& c) { c.msh_overrides.emplace().sending_application = "A|B"; },
                 "MSH sending_application must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshCaret", [](Config& c) { c.msh_overrides.emplace().sending_facility = "A^B"; },
                 "MSH sending_facility must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshTilde",
                 [](Config& c) { c.msh_overrides.emplace().receiving_application = "~"; },
                 "MSH receiving_application must not contain the HL7 delimiters |, ^, ~, &, "
                 "\\ or a line break"},
    ValidateCase{"MshAmpersand",
                 [](Config& c) { c.msh_overrides.emplace().receiving_facility = "A&B"; },
                 "MSH receiving_facility must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshBackslash",
                 [](Config& c) { c.msh_overrides.emplace().sending_application = "A\\B"; },
                 "MSH sending_application must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshCarriageReturn",
                 [](Config& c) { c.msh_overrides.emplace().sending_application = "A\rPID"; },
                 "MSH sending_application must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshLineFeed",
                 [](Config& c) { c.msh_overrides.emplace().receiving_facility = "A\n"; },
                 "MSH receiving_facility must not contain the HL7 delimiters |, ^, ~, &, \\ "
                 "or a line break"},
    ValidateCase{"MshPlainTexts",
                 [](Config& c) {
                   auto& m = c.msh_overrides.emplace();
                   m.sending_application = "Pelorin Broker";
                   m.receiving_facility = "";
                 },
                 ""},
    ValidateCase{"UrlHttps", [](Config& c) { set_url(c, "HTTPS://Example.com:8443/a?b#c"); }, ""},
    ValidateCase{"UrlHttpWithUser", [](Config& c) { set_url(c, "http://u:p@10.0.0.1/in"); }, ""},
    ValidateCase{"UrlIpv6", [](Config& c) { set_url(c, "http://[::1]:8080/"); }, ""},
    ValidateCase{"UrlFtp", [](Config& c) { set_url(c, "ftp://example.com/"); }, kBadUrl},
    ValidateCase{"UrlFile", [](Config& c) { set_url(c, "file:///etc/passwd"); }, kBadUrl},
    ValidateCase{"UrlNoScheme", [](Config& c) { set_url(c, "example.com/hook"); }, kBadUrl},
    ValidateCase{"UrlEmpty", [](Config& c) { set_url(c, ""); }, kBadUrl},
    ValidateCase{"UrlNoHost", [](Config& c) { set_url(c, "http:///path"); }, kBadUrl},
    ValidateCase{"UrlOnlyPort", [](Config& c) { set_url(c, "http://:80/"); }, kBadUrl},
    ValidateCase{"UrlSpace", [](Config& c) { set_url(c, "http://a.com/x y"); }, kBadUrl},
    ValidateCase{"UrlLineBreak", [](Config& c) { set_url(c, "http://a.com/\r\nX: 1"); }, kBadUrl},
    ValidateCase{"UrlOfSecondSink",
                 [](Config& c) { c.sinks.push_back(SinkConfig::Webhook{"mailto:x@y"}); },
                 "Webhook url of sinks[1] must be an http:// or https:// URL with a host"},
};

TEST(ConfigValidateTest, FirstFailingCheckIsReported) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    Config config = valid_config();
    c.change(config);
    EXPECT_EQ(validate_error(config), c.error);
  }
}

TEST(ConfigCopyTest, CopiesAreIndependent) {
  Config original = valid_config();
  original.msh_overrides.emplace().sending_application = "A";
  Config copy = original;
  copy.sinks[0].webhook()->secret = "other";
  copy.msh_overrides->sending_application = "B";
  EXPECT_EQ(original.sinks[0].webhook()->secret, "s3cret");
  EXPECT_EQ(original.msh_overrides->sending_application, "A");
}

}  // namespace
}  // namespace pelorin::config
