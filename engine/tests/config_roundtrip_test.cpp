#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/json_form.h"
#include "config/masked_url.h"
#include "config/yaml_form.h"
#include "config_printers.h"

namespace pelorin::config {
namespace {

// Texts that look like other kinds, carry YAML syntax, or have breaks, controls and blanks.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "",
      "true",
      "12",
      "a: b",
      "#x",
      "a\nb",
      "a\rb",
      " lead",
      "trail ",
      " ",
      "null",
      "~",
      "NULL",
      "-12",
      "0x1F",
      "1e3",
      ".inf",
      ".nan",
      "yes",
      "off",
      "'single'",
      "\"double\"",
      "it's",
      "back\\slash",
      "a #b",
      "key:",
      "- item",
      "? q",
      ": v",
      "[a, b]",
      "{a: b}",
      "&anchor",
      "*alias",
      "!tag",
      "|pipe",
      ">fold",
      "%percent",
      "@at",
      "`tick",
      "---",
      "...",
      ",comma",
      "a\n",
      "a\n\n",
      "a\n\nb\n\n\n",
      "\n",
      "\n\n",
      "a\n b",
      "a\n \nb",
      "line\n  indented\nback",
      "a\n---\nb",
      "a\n...\n",
      "x\n- y: z",
      "# not a comment\nx",
      "a\r\nb",
      "tab\there",
      "\tlead tab",
      std::string("nul\0byte", 8),
      "esc\x1b[0m",
      "del\x7f",
      "caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97",
      "nel\xc2\x85x",
      "ls\xe2\x80\xa8ps\xe2\x80\xa9",
      "bom\xef\xbb\xbf",
      "emoji \xf0\x9f\x9a\x80",
      "https://user:p%40ss@h.example:8443/a/b?c=d&e=f#g"};
  return texts;
}

// Every text and path of the configuration set to `text`.
Config config_with(const std::string& text) {
  Config config;
  config.tcp.host = text;
  config.watcher.directory = std::filesystem::path(text);
  config.msh_overrides = MshOverrides{text, text, text, text, text, true, false};
  config.sinks.push_back(SinkConfig::Webhook{text, text, 7});
  config.sinks.push_back(SinkConfig::Webhook{text, std::nullopt, 0});
  config.workers = {1, 0};
  config.api.host = text;
  config.redb.data_dir = std::filesystem::path(text);
  return config;
}

// Path equality compares by element ("a//b" == "a/b"); a round trip must keep the text.
void expect_same_paths(const Config& actual, const Config& expected) {
  EXPECT_EQ(actual.watcher.directory->native(), expected.watcher.directory->native());
  EXPECT_EQ(actual.redb.data_dir->native(), expected.redb.data_dir->native());
}

TEST(RoundTripTest, YamlReadsBackWhatItWrote) {
  for (const std::string& text : awkward_texts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Config config = config_with(text);
    std::string yaml = to_yaml(config);
    try {
      Config back = from_yaml(yaml);
      EXPECT_EQ(back, config) << yaml;
      expect_same_paths(back, config);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << yaml;
    }
  }
}

TEST(RoundTripTest, IpcJsonReadsBackWhatItWrote) {
  for (const std::string& text : awkward_texts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Config config = config_with(text);
    try {
      Config back = from_json(nlohmann::json::parse(to_ipc_json(config).dump()));
      EXPECT_EQ(back, config);
      expect_same_paths(back, config);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(RoundTripTest, RestJsonReadsBackWithoutSecrets) {
  for (const std::string& text : awkward_texts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Config config = config_with(text);
    for (SinkConfig& sink : config.sinks) sink.webhook()->secret.reset();
    // Credentials inside a webhook URL are masked in this form, as in the log.
    Config shown = config;
    for (SinkConfig& sink : shown.sinks) {
      sink.webhook()->url = mask_url_credentials(sink.webhook()->url);
    }
    try {
      Config back = from_json(nlohmann::json::parse(to_rest_json_text(config)));
      EXPECT_EQ(back, shown);
      expect_same_paths(back, config);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(RoundTripTest, PathsKeepTheirExactText) {
  Config config;
  config.watcher.directory = std::filesystem::path("in//box/./");
  config.redb.data_dir = std::filesystem::path("relative/../queue");
  expect_same_paths(from_yaml(to_yaml(config)), config);
  expect_same_paths(from_json(to_ipc_json(config)), config);
}

TEST(RoundTripTest, ExtremeNumbersAndFlagsSurviveEveryForm) {
  Config config;
  config.tcp = {65535, false, "h"};
  config.api = {0, "h", false};
  config.workers = {std::numeric_limits<std::size_t>::max(),
                    std::numeric_limits<std::uint32_t>::max()};
  config.redb.cache_size = std::numeric_limits<std::uint64_t>::max();
  config.msh_overrides.emplace();
  config.sinks.push_back(
      SinkConfig::Webhook{"http://h", std::nullopt, std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(from_yaml(to_yaml(config)), config);
  EXPECT_EQ(from_json(nlohmann::json::parse(to_ipc_json(config).dump())), config);
  EXPECT_EQ(from_json(nlohmann::json::parse(to_rest_json_text(config))), config);
}

}  // namespace
}  // namespace pelorin::config
