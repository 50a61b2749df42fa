#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "config/json_form.h"
#include "config/masked_url.h"
#include "config/yaml_form.h"
#include "config_printers.h"
#include "support/error_of.h"

namespace pelorin::config {
namespace {

using nlohmann::json;

std::string json_error(const std::string& text) {
  return testing::error_of([&] { from_json(json::parse(text)); });
}

Config read(const std::string& text) {
  return from_json(json::parse(text));
}

// A configuration with something other than the default in most places.
Config sample_config() {
  Config config;
  config.tcp = {2575, false, "10.0.0.5"};
  config.watcher = {"/var/inbox", true};
  config.msh_overrides =
      MshOverrides{"PELORIN", std::nullopt, "EHR", std::nullopt, "T", false, true};
  config.sinks.push_back(SinkConfig::Webhook{"https://a.example/hook", "s3cret", 5});
  config.sinks.push_back(SinkConfig::Webhook{"http://b.example", std::nullopt, 30});
  config.workers = {4, 3};
  config.api = {8080, "::1", false};
  config.redb = {"/var/lib/pelorin/queue", 4096};
  return config;
}

TEST(JsonWriterTest, IpcFormKeysInByteOrderWithSecretsInClear) {
  EXPECT_EQ(to_ipc_json(sample_config()).dump(),
            R"({"api":{"enabled":false,"host":"::1","port":8080},)"
            R"("msh_overrides":{"processing_id":"T","receiving_application":"EHR",)"
            R"("receiving_facility":null,"regenerate_control_id":true,)"
            R"("regenerate_timestamp":false,"sending_application":"PELORIN",)"
            R"("sending_facility":null},)"
            R"("redb":{"cache_size":4096,"data_dir":"/var/lib/pelorin/queue"},)"
            R"("sinks":[{"secret":"s3cret","timeout":5,"type":"webhook",)"
            R"("url":"https://a.example/hook"},)"
            R"({"secret":null,"timeout":30,"type":"webhook","url":"http://b.example"}],)"
            R"("tcp":{"enabled":false,"host":"10.0.0.5","port":2575},)"
            R"("watcher":{"directory":"/var/inbox","enabled":true},)"
            R"("workers":{"count":4,"max_attempts":3}})");
}

TEST(JsonWriterTest, RestFormInLayoutOrderWithEverySecretNull) {
  const std::string expected =
      R"({"tcp":{"port":2575,"enabled":false,"host":"10.0.0.5"},)"
      R"("watcher":{"directory":"/var/inbox","enabled":true},)"
      R"("msh_overrides":{"sending_application":"PELORIN","sending_facility":null,)"
      R"("receiving_application":"EHR","receiving_facility":null,"processing_id":"T",)"
      R"("regenerate_timestamp":false,"regenerate_control_id":true},)"
      R"("sinks":[{"type":"webhook","url":"https://a.example/hook","secret":null,"timeout":5},)"
      R"({"type":"webhook","url":"http://b.example","secret":null,"timeout":30}],)"
      R"("workers":{"count":4,"max_attempts":3},)"
      R"("api":{"port":8080,"host":"::1","enabled":false},)"
      R"("redb":{"data_dir":"/var/lib/pelorin/queue","cache_size":4096}})";
  EXPECT_EQ(to_rest_json_text(sample_config()), expected);
  EXPECT_EQ(to_rest_json(sample_config()).dump(), expected);
}

TEST(JsonWriterTest, AbsentValuesAreNull) {
  Config config;
  config.workers.count = 2;
  EXPECT_EQ(to_rest_json_text(config),
            R"({"tcp":{"port":7700,"enabled":true,"host":"0.0.0.0"},)"
            R"("watcher":{"directory":null,"enabled":false},"msh_overrides":null,"sinks":[],)"
            R"("workers":{"count":2,"max_attempts":10},)"
            R"("api":{"port":7888,"host":"127.0.0.1","enabled":true},)"
            R"("redb":{"data_dir":null,"cache_size":268435456}})");
}

TEST(JsonWriterTest, LoadedSecretsShowInIpcFormOnly) {
  Config config = from_yaml(
      "tcp:\nsinks:\n- type: webhook\n  url: http://a\n  secret: '12345'\n"
      "- type: webhook\n  url: http://b\n  secret: other\n");
  json ipc = to_ipc_json(config);
  EXPECT_EQ(ipc["sinks"][0]["secret"], "12345");
  EXPECT_EQ(ipc["sinks"][1]["secret"], "other");
  std::string rest = to_rest_json_text(config);
  EXPECT_EQ(rest.find("12345"), std::string::npos);
  EXPECT_EQ(rest.find("other"), std::string::npos);
  EXPECT_TRUE(json::parse(rest)["sinks"][0]["secret"].is_null());
}

// Any local process may read GET /api/config: whatever could carry a credential in a webhook
// URL is masked there by where it stands, as in the log, while the settings page's own form
// keeps what was typed.
TEST(JsonWriterTest, UrlCredentialsAreMaskedInRestFormOnly) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"https://a.example/hook", "https://a.example/hook"},
      {"https://a.example:8443/a/b/", "https://a.example:8443/a/b/"},
      {"https://user:pw@a.example:8443/hook", "https://***@a.example:8443/hook"},
      {"https://T0KEN@a.example/hook", "https://***@a.example/hook"},
      {"https://u:p@ss@a.example/x?y=@", "https://***@a.example/x?y=***"},
      {"https://@a.example/", "https://***@a.example/"},
      {"https://a.example/users/@me", "https://a.example/users/@me"},
      {"https://a.example/hook?jwt=j&pw=p&session=s&hmac=h&ward=3",
       "https://a.example/hook?jwt=***&pw=***&session=***&hmac=***&ward=***"},
      {"https://a.example/hook?token=t0k;x=&&keep", "https://a.example/hook?token=***;x=***&&***"},
      {"https://a.example/hook?", "https://a.example/hook?"},
      {"https://a.example/hook#token=frag&state=2", "https://a.example/hook#token=***&state=***"},
      {"https://a.example/hook#fr4gment", "https://a.example/hook#***"},
      {"https://a.example/hook#", "https://a.example/hook#"},
      {"https://a.example/hook#a?b=c", "https://a.example/hook#a?b=***"},
      {"https://u:p@a.example:1/p?q=v#f=g", "https://***@a.example:1/p?q=***#f=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_credentials(c.url), c.shown);
    Config config;
    config.sinks.push_back(SinkConfig::Webhook{c.url, std::nullopt, 5});
    EXPECT_EQ(to_rest_json(config)["sinks"][0]["url"], c.shown);
    EXPECT_EQ(to_ipc_json(config)["sinks"][0]["url"], c.url);
  }
}

TEST(JsonWriterTest, RefusesTextsThatAreNotUtf8) {
  Config config;
  config.watcher.directory = std::filesystem::path("/in/\xc3");
  for (auto write :
       {+[](const Config& c) { to_ipc_json(c); }, +[](const Config& c) { to_rest_json_text(c); }}) {
    try {
      write(config);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
  }
}

TEST(JsonReaderTest, IpcFormReadsBackUnchanged) {
  Config config = sample_config();
  EXPECT_EQ(from_json(to_ipc_json(config)), config);
  EXPECT_EQ(from_json(json::parse(to_ipc_json(config).dump())), config);
}

TEST(JsonReaderTest, AbsentSectionsAndKeysTakeDefaults) {
  Config config = read(R"({"tcp": {"port": 1}, "sinks": [{"type": "webhook", "url": "http://a"}],
                           "msh_overrides": null, "watcher": {"directory": null}})");
  Config expected;
  expected.tcp.port = 1;
  expected.sinks.push_back(SinkConfig::Webhook{"http://a", std::nullopt, 30});
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.redb, (RedbConfig{std::nullopt, 268435456}));
}

TEST(JsonReaderTest, UnknownKeysAreSkipped) {
  Config config = read(R"({"tcp": {"x": [1, {"y": null}]}, "sinks": [{"type": "webhook",
                           "url": "http://a", "headers": {"a": "b"}}], "version": 2,
                           "workers": {"count": 2, "threads": "many"}})");
  EXPECT_EQ(config.workers.count, 2u);
}

TEST(JsonReaderTest, ArraysStandInForObjects) {
  Config config = read(R"([[8000], [null], [null, null, null, null, "P"],
                           [["webhook", "http://a"], ["webhook", "http://b", "s", 9]],
                           [3], [1, "::1", false], ["/q"]])");
  EXPECT_EQ(config.tcp, (TcpConfig{8000, true, "0.0.0.0"}));
  EXPECT_EQ(config.watcher, (WatcherConfig{std::nullopt, false}));
  MshOverrides msh;
  msh.processing_id = "P";
  EXPECT_EQ(config.msh_overrides, msh);
  ASSERT_EQ(config.sinks.size(), 2u);
  EXPECT_EQ(config.sinks[0], (SinkConfig::Webhook{"http://a", std::nullopt, 30}));
  EXPECT_EQ(config.sinks[1], (SinkConfig::Webhook{"http://b", "s", 9}));
  EXPECT_EQ(config.workers.count, 3u);
  EXPECT_EQ(config.api, (ApiConfig{1, "::1", false}));
  EXPECT_EQ(config.redb, (RedbConfig{"/q", 268435456}));

  // Only tcp, watcher, msh_overrides and sinks are needed in the array form of the whole.
  EXPECT_EQ(read(R"([{}, {}, null, []])").tcp.port, 7700);
  EXPECT_EQ(read(R"({"tcp": [], "sinks": [], "watcher": ["/in", true]})").watcher,
            (WatcherConfig{"/in", true}));
}

struct ErrorCase {
  const char* name;
  std::string json;
  std::string message;
};

const ErrorCase kErrorCases[] = {
    ErrorCase{"Empty", R"({})", "missing field `tcp`"},
    ErrorCase{"NoSinks", R"({"tcp": {}})", "missing field `sinks`"},
    ErrorCase{"Null", R"(null)", "invalid type: null, expected struct Config"},
    ErrorCase{"Text", R"("tcp")", "invalid type: string \"tcp\", expected struct Config"},
    ErrorCase{"TcpNull", R"({"tcp": null, "sinks": []})",
              "invalid type: null, expected struct TcpConfig"},
    ErrorCase{"WatcherNull", R"({"tcp": {}, "sinks": [], "watcher": null})",
              "invalid type: null, expected struct WatcherConfig"},
    ErrorCase{"WorkersText", R"({"tcp": {}, "sinks": [], "workers": "4"})",
              "invalid type: string \"4\", expected struct WorkerConfig"},
    ErrorCase{"PortText", R"({"tcp": {"port": "7700"}, "sinks": []})",
              "invalid type: string \"7700\", expected u16"},
    ErrorCase{"PortTooLarge", R"({"tcp": {"port": 70000}, "sinks": []})",
              "invalid value: integer `70000`, expected u16"},
    ErrorCase{"PortNegative", R"({"tcp": {"port": -1}, "sinks": []})",
              "invalid value: integer `-1`, expected u16"},
    ErrorCase{"PortFloat", R"({"tcp": {"port": 7700.0}, "sinks": []})",
              "invalid type: floating point `7700.0`, expected u16"},
    ErrorCase{"PortExponent", R"({"tcp": {"port": 1e2}, "sinks": []})",
              "invalid type: floating point `100.0`, expected u16"},
    ErrorCase{"PortNull", R"({"tcp": {"port": null}, "sinks": []})",
              "invalid type: null, expected u16"},
    ErrorCase{"CountNegative", R"({"tcp": {}, "sinks": [], "workers": {"count": -3}})",
              "invalid value: integer `-3`, expected usize"},
    ErrorCase{"MaxAttemptsTooLarge",
              R"({"tcp": {}, "sinks": [], "workers": {"max_attempts": 4294967296}})",
              "invalid value: integer `4294967296`, expected u32"},
    ErrorCase{"CacheSizeBeyond64Bits",
              R"({"tcp": {}, "sinks": [], "redb": {"cache_size": 18446744073709551616}})",
              "invalid type: floating point `18446744073709552000.0`, expected u64"},
    ErrorCase{"EnabledText", R"({"tcp": {"enabled": "true"}, "sinks": []})",
              "invalid type: string \"true\", expected a boolean"},
    ErrorCase{"EnabledNumber", R"({"tcp": {"enabled": 1}, "sinks": []})",
              "invalid type: integer `1`, expected a boolean"},
    ErrorCase{"HostNumber", R"({"tcp": {"host": 1234}, "sinks": []})",
              "invalid type: integer `1234`, expected a string"},
    ErrorCase{"HostNull", R"({"tcp": {}, "sinks": [], "api": {"host": null}})",
              "invalid type: null, expected a string"},
    ErrorCase{"DirectoryNumber", R"({"tcp": {}, "sinks": [], "watcher": {"directory": 5}})",
              "invalid type: integer `5`, expected path string"},
    ErrorCase{"MshTextBoolean",
              R"({"tcp": {}, "sinks": [], "msh_overrides": {"sending_facility": true}})",
              "invalid type: boolean `true`, expected a string"},
    ErrorCase{"SinksObject", R"({"tcp": {}, "sinks": {}})",
              "invalid type: map, expected a sequence"},
    ErrorCase{"SinksNull", R"({"tcp": {}, "sinks": null})",
              "invalid type: null, expected a sequence"},
    ErrorCase{"SinkNumber", R"({"tcp": {}, "sinks": [5]})",
              "invalid type: integer `5`, expected internally tagged enum SinkConfig"},
    ErrorCase{"SinkWithoutType", R"({"tcp": {}, "sinks": [{"url": "http://a"}]})",
              "missing field `type`"},
    ErrorCase{"SinkTypeCapitalised", R"({"tcp": {}, "sinks": [{"type": "Webhook"}]})",
              "unknown variant `Webhook`, expected `webhook`"},
    ErrorCase{"SinkTypeNull", R"({"tcp": {}, "sinks": [{"type": null}]})",
              "invalid type: null, expected variant identifier"},
    ErrorCase{"SinkTypeNumber", R"({"tcp": {}, "sinks": [{"type": 1}]})",
              "invalid type: integer `1`, expected variant identifier"},
    ErrorCase{"SinkWithoutUrl", R"({"tcp": {}, "sinks": [{"type": "webhook"}]})",
              "missing field `url`"},
    ErrorCase{"SinkUrlNull", R"({"tcp": {}, "sinks": [{"type": "webhook", "url": null}]})",
              "invalid type: null, expected a string"},
    ErrorCase{"SinkSecretNumber",
              R"({"tcp": {}, "sinks": [{"type": "webhook", "url": "u", "secret": 12345}]})",
              "invalid type: integer `12345`, expected a string"},
    ErrorCase{"SinkTimeoutNull",
              R"({"tcp": {}, "sinks": [{"type": "webhook", "url": "u", "timeout": null}]})",
              "invalid type: null, expected u64"},
    // Array forms.
    ErrorCase{"ConfigArrayEmpty", R"([])",
              "invalid length 0, expected struct Config with 7 elements"},
    ErrorCase{"ConfigArrayWithoutSinks", R"([{}, {}, null])",
              "invalid length 3, expected struct Config with 7 elements"},
    ErrorCase{"ConfigArrayTooLong", R"([{}, {}, null, [], {}, {}, ["/q"], 8])",
              "invalid length 8, expected fewer elements in array"},
    ErrorCase{"TcpArrayTooLong", R"({"tcp": [1, true, "h", 4], "sinks": []})",
              "invalid length 4, expected fewer elements in array"},
    ErrorCase{"WatcherArrayEmpty", R"({"tcp": {}, "sinks": [], "watcher": []})",
              "invalid length 0, expected struct WatcherConfig with 2 elements"},
    ErrorCase{"MshArrayShort",
              R"({"tcp": {}, "sinks": [], "msh_overrides": [null, null, null, null]})",
              "invalid length 4, expected struct MshOverrides with 7 elements"},
    ErrorCase{"RedbArrayEmpty", R"({"tcp": {}, "sinks": [], "redb": []})",
              "invalid length 0, expected struct RedbConfig with 2 elements"},
    ErrorCase{"ApiArrayWrongKind", R"({"tcp": {}, "sinks": [], "api": ["8080"]})",
              "invalid type: string \"8080\", expected u16"},
    ErrorCase{"SinkArrayEmpty", R"({"tcp": {}, "sinks": [[]]})", "missing field `type`"},
    ErrorCase{"SinkArrayWithoutUrl", R"({"tcp": {}, "sinks": [["webhook"]]})",
              "invalid length 0, expected struct variant SinkConfig::Webhook with 3 "
              "elements"},
    ErrorCase{"SinkArrayTooLong", R"({"tcp": {}, "sinks": [["webhook", "u", null, 30, "x"]]})",
              "invalid length 4, expected fewer elements in array"},
    ErrorCase{"SinkArrayTagNumber", R"({"tcp": {}, "sinks": [[7, "u"]]})",
              "invalid type: integer `7`, expected variant identifier"},
};

TEST(JsonReaderErrorTest, ReportsTheExactMessage) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_error(c.json), c.message);
  }
}

}  // namespace
}  // namespace pelorin::config
