/*
 * Tests saving the configuration page's JSON as YAML under the user's config folder. It covers
 * validation, private file modes, a backup of the previous file and no temporary left behind. It
 * also covers concurrent saves, a leftover link at the temporary path and a failing rename. The
 * fixture points HOME and XDG_CONFIG_HOME at a temporary directory, and file(), backup() and
 * temporary() name the paths expected beneath it. Tests read the result back with from_yaml and
 * compare it to from_json of the input.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "config/json_form.h"
#include "config/yaml_form.h"
#include "config_commands/config_commands.h"
#include "config_commands/config_saver.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelorin::testing::error_of;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps only the permission bits. If stat fails, st stays zeroed and the mode reads as 0.
  return st.st_mode & 0777;
}

// Builds a valid page object with one webhook sink; the port argument tells saves apart. The url
// and secret hold backslashes so a test can check they are kept exactly.
json page_config(int port = 7700) {
  return {{"tcp", {{"enabled", true}, {"host", "0.0.0.0"}, {"port", port}}},
          {"watcher", {{"enabled", false}, {"directory", nullptr}}},
          {"msh_overrides", nullptr},
          {"sinks", json::array({{{"type", "webhook"},
                                  {"url", "https://example.test/a\\b"},
                                  {"secret", "s3cr\\et"},
                                  {"timeout", 30}}})},
          {"workers", {{"count", 2}, {"max_attempts", 10}}},
          {"api", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 7888}}}};
}

// A rename that leaves the worst a failing one could leave, then fails.
class FailingRename final : public ConfigSaver {
 protected:
  // Writes partial content over the destination before throwing EXDEV, so the test can check that
  // the original comes back.
  void rename(const fs::path&, const fs::path& to) override {
    std::ofstream(to) << "half-written\n";
    throw std::system_error(EXDEV, std::generic_category());
  }
};

class ConfigSaveTest : public ::testing::Test {
 protected:
  ConfigSaveTest() { fs::create_directories(file().parent_path()); }

  fs::path file() const { return dir / "pelorin" / "config.yaml"; }
  fs::path backup() const { return dir / "pelorin" / "config.yaml.backup"; }
  fs::path temporary() const { return dir / "pelorin" / "config.yaml.tmp"; }
  void write_file(const std::string& text) { std::ofstream(file()) << text; }

  pelorin::testing::TempDir dir;
  // These are declared after dir, so both variables are restored before the temporary directory is
  // removed.
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", dir.path().string()};
  ConfigSaver saver;
};

TEST_F(ConfigSaveTest, WritesPrivateFilesAndLeavesNoTemporary) {
  ::umask(0022);
  write_file("old: content\n");
  ::chmod(file().c_str(), 0644);
  saver.save(page_config());

  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(backup()), 0600u);
  EXPECT_EQ(read(backup()), "old: content\n");
  EXPECT_FALSE(fs::exists(temporary()));
  auto saved = config::from_yaml(read(file()));
  EXPECT_EQ(saved, config::from_json(page_config()));
}

TEST_F(ConfigSaveTest, SecretsAndUrlsKeepBackslashesAndDirectoriesGetSlashes) {
  auto object = page_config();
  object["watcher"] = {{"enabled", true}, {"directory", "C:\\Users\\me\\inbox"}};
  // Path fields come back with forward slashes, while the webhook url and secret keep their
  // backslashes.
  object["redb"] = {{"data_dir", "D:\\queue"}, {"cache_size", 1024}};
  saver.save(object);
  auto saved = config::from_yaml(read(file()));
  EXPECT_EQ(std::get<config::SinkConfig::Webhook>(saved.sinks.at(0).kind).url,
            "https://example.test/a\\b");
  EXPECT_EQ(std::get<config::SinkConfig::Webhook>(saved.sinks.at(0).kind).secret, "s3cr\\et");
  EXPECT_EQ(saved.watcher.directory, fs::path("C:/Users/me/inbox"));
  EXPECT_EQ(saved.redb.data_dir, fs::path("D:/queue"));
}

TEST_F(ConfigSaveTest, KeepsTheFilesRedbWhenThePageSendsNone) {
  config::Config existing = config::from_json(page_config());
  existing.redb.data_dir = "/srv/pelorin/queue";
  existing.redb.cache_size = 4096;
  write_file(config::to_yaml(existing));
  // The page object has no redb key, so redb is taken from the existing file while the port comes
  // from the page.
  saver.save(page_config(7701));
  auto saved = config::from_yaml(read(file()));
  EXPECT_EQ(saved.redb, existing.redb);
  EXPECT_EQ(saved.tcp.port, 7701);
}

// With no earlier file there is nothing to back up, so no backup appears.
TEST_F(ConfigSaveTest, CreatesTheFileWhenThereIsNoneWithoutABackup) {
  saver.save(page_config());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ConfigSaveTest, RefusalsLeaveTheFileUntouched) {
  struct Case {
    const char* what;
    json object;
    std::string error_prefix;
  };
  auto no_sinks = page_config();
  no_sinks["sinks"] = json::array();
  auto no_tcp = page_config();
  no_tcp.erase("tcp");
  auto bad_type = page_config();
  bad_type["sinks"][0]["type"] = "kafka";
  // Each refusal must leave the starting file unchanged and create no backup. rfind(prefix, 0)
  // returns 0 only when the error begins with the expected prefix.
  const Case cases[] = {
      {"no sinks", no_sinks,
       "Configuration validation failed: At least one sink must be configured"},
      {"no tcp", no_tcp, "Invalid configuration format: missing field `tcp`"},
      {"unknown sink", bad_type, "Invalid configuration format: "},
      {"not an object", json("text"), "Invalid configuration format: "},
  };
  write_file("original\n");
  for (const auto& c : cases) {
    auto error = error_of([&] { saver.save(c.object); });
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.what << ": " << error;
    EXPECT_EQ(read(file()), "original\n") << c.what;
    EXPECT_FALSE(fs::exists(backup())) << c.what;
  }
}

TEST_F(ConfigSaveTest, ExternalModeRefusesBeforeAnything) {
  write_file("original\n");
  auto error =
      error_of([&] { save_pelorin_configuration(page_config(), ServiceMode::External, saver); });
  EXPECT_EQ(error,
            "Configuration save not supported in external mode (TODO: implement external mode "
            "support)");
  EXPECT_EQ(read(file()), "original\n");
}

TEST_F(ConfigSaveTest, ConcurrentSavesLeaveOneIntactFile) {
  write_file("original\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // Ten threads share one saver. The file must parse as one whole save: a port from 7000 to
    // 7009, with every other field matching that same save.
    threads.emplace_back([this, i] { saver.save(page_config(7000 + i)); });
  }
  for (auto& t : threads) t.join();
  auto saved = config::from_yaml(read(file()));
  EXPECT_GE(saved.tcp.port, 7000);
  EXPECT_LT(saved.tcp.port, 7010);
  EXPECT_EQ(saved, config::from_json(page_config(saved.tcp.port)));
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ConfigSaveTest, ALeftoverTemporaryOrLinkIsReplacedNotFollowed) {
  fs::path target = dir / "elsewhere";
  std::ofstream(target) << "do not touch\n";
  // A symlink sits where the temporary file goes. Saving must replace the link rather than write
  // through it, so the target keeps its text.
  fs::create_symlink(target, temporary());
  saver.save(page_config());
  EXPECT_EQ(read(target), "do not touch\n");
  // symlink_status does not follow the link, so a dangling link would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
}

TEST_F(ConfigSaveTest, FailedRenameRestoresOnlyThisSavesBackup) {
  write_file("original\n");
  FailingRename failing;
  auto error = error_of([&] { failing.save(page_config()); });
  // The error is the fixed prefix plus strerror of the rename's error. The original content is
  // back and no temporary remains.
  EXPECT_EQ(error, "Failed to save config file: " + std::string(std::strerror(EXDEV)));
  EXPECT_EQ(read(file()), "original\n");
  EXPECT_FALSE(fs::exists(temporary()));
}

}  // namespace
}  // namespace pelorin::desktop
