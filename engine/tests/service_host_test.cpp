/*
 * Tests the host-side steps that come before an engine runs: building the default configuration
 * text and reading it back through the YAML loader, finding the per-user folders from HOME and XDG
 * variables, checking ports and folder access, and narrowing file modes. The last tests run
 * EmbeddedPelorinService::create and start against temporary folders and check which files it
 * writes, with which modes, and which queue folder it picks. ScopedEnv changes environment
 * variables for one scope, so find_user_dirs and narrow_own_files see a controlled HOME. error_of
 * turns a thrown error into its text, so failures are compared word for word.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/error.h"
#include "config/config.h"
#include "config/yaml_form.h"
#include "service/default_config.h"
#include "service/embedded_service.h"
#include "service/own_files.h"
#include "service/preflight.h"
#include "service/user_dirs.h"
#include "support/error_of.h"
#include "support/listening_port.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin::service {
namespace {

using testing::error_of;
using testing::ListeningPort;

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any old value before changing it, so the destructor can restore it. A nullopt value
  // unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets a variable that was absent before. Nested objects
  // therefore undo their changes in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps only the pointer, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The exact expected default file, with INBOX where the watcher folder goes. The secret and the
// header overrides are commented out, so a parsed default has neither.
const std::string kTemplate =
    "# Pelorin HL7 Broker Configuration\n"
    "# Auto-generated default configuration\n"
    "\n"
    "# TCP Server for MLLP connections\n"
    "tcp:\n"
    "  port: 7700\n"
    "  host: \"0.0.0.0\"\n"
    "  enabled: true\n"
    "\n"
    "# File Watcher - monitors directory for HL7 files\n"
    "watcher:\n"
    "  enabled: true\n"
    "  directory: \"INBOX\"\n"
    "\n"
    "# Worker Pool\n"
    "workers:\n"
    "  count: 2\n"
    "  max_attempts: 10\n"
    "\n"
    "# REST API\n"
    "api:\n"
    "  port: 7888\n"
    "  host: \"127.0.0.1\"\n"
    "  enabled: true\n"
    "\n"
    "# Message Sinks (at least one required)\n"
    "sinks:\n"
    "  - type: webhook\n"
    "    url: \"http://127.0.0.1:7500/hl7-messages\"\n"
    "    timeout: 30\n"
    "    # secret: \"sample-signing-passcode\"\n"
    "\n"
    "# MSH Header Overrides (optional)\n"
    "# msh_overrides:\n"
    "#   sending_application: \"PELORIN\"\n"
    "#   sending_facility: \"CLINIC\"\n"
    "#   processing_id: \"P\"\n";

TEST(DefaultConfigTest, IsTheTemplateWithTheInboxOnLine13) {
  EXPECT_EQ(default_config_yaml("INBOX"), kTemplate);
  // Reading a real path back yields the commented-out fields as absent, and the result passes
  // validation.
  auto config = config::from_yaml(default_config_yaml("/home/a/inbox"));
  EXPECT_TRUE(config.tcp.enabled);
  EXPECT_EQ(config.tcp.host, "0.0.0.0");
  EXPECT_EQ(config.watcher.directory, fs::path("/home/a/inbox"));
  EXPECT_EQ(config.workers.count, 2u);
  ASSERT_EQ(config.sinks.size(), 1u);
  EXPECT_EQ(config.sinks[0].webhook()->url, "http://127.0.0.1:7500/hl7-messages");
  EXPECT_FALSE(config.sinks[0].webhook()->secret);
  EXPECT_FALSE(config.msh_overrides);
  EXPECT_NO_THROW(config::Config::validate(config));
}

// A path with quotes, backslashes or bytes that are not UTF-8 still gives a file that loads,
// naming the same folder (invalid bytes read back as U+FFFD).
TEST(DefaultConfigTest, AnyInboxPathReadsBack) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/home/o\"brien/in box", "/home/o\"brien/in box"},
      {"/data/back\\slash\\", "/data/back\\slash\\"},
      {"/data/tab\there", "/data/tab\there"},
      {"/data/caf\xC3\xA9", "/data/caf\xC3\xA9"},
      {"/data/bad\xFF", "/data/bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto config = config::from_yaml(default_config_yaml(c.path));
    EXPECT_EQ(config.watcher.directory->string(), c.expected) << c.path;
  }
}

TEST(UserDirsTest, FollowsXdgWithHomeFallbacks) {
  ScopedEnv home("HOME", "/home/nurse");
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // With both XDG variables unset, the config and data folders fall back to HOME/.config and
    // HOME/.local/share.
    auto dirs = find_user_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, fs::path("/home/nurse/.config/pelorin"));
    EXPECT_EQ(dirs->data_dir, fs::path("/home/nurse/.local/share/pelorin"));
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/etc-like/config");
    // An absolute XDG_CONFIG_HOME is used as given. A relative XDG_DATA_HOME is ignored and the
    // data folder falls back to HOME.
    ScopedEnv data("XDG_DATA_HOME", "relative/is/ignored");
    auto dirs = find_user_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, fs::path("/etc-like/config/pelorin"));
    EXPECT_EQ(dirs->data_dir, fs::path("/home/nurse/.local/share/pelorin"));
  }
}

TEST(PreflightTest, PortInUseIsNotAvailable) {
  // Kept in an optional so the port can be released partway through the test.
  std::optional<ListeningPort> holder(std::in_place);
  const auto port = holder->port();
  EXPECT_FALSE(is_port_available("127.0.0.1", port));
  holder.reset();
  EXPECT_TRUE(is_port_available("127.0.0.1", port));
  // The .invalid domain never resolves, so a host that cannot be looked up counts as unavailable
  // instead of throwing.
  EXPECT_FALSE(is_port_available("no-such-host.invalid", port));
}

TEST(PreflightTest, DirectoryAccess) {
  TempDir tmp;
  EXPECT_NO_THROW(validate_directory_access(tmp.path()));
  // The probe file is removed once the check passes.
  EXPECT_FALSE(fs::exists(tmp / ".pelorin_access_test"));
  EXPECT_EQ(error_of([&] { validate_directory_access(tmp / "missing"); }),
            "Directory does not exist: " + (tmp / "missing").string());
  // The read-only case needs a non-root user, who gets a permission error.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(error_of([&] { validate_directory_access(tmp / "ro"); }),
              "Directory '" + (tmp / "ro").string() + "' is not writable: Permission denied");
  }
}

// Whoever may write into the inbox plants the probe's name as a link to a file of ours: the
// check neither writes through it nor fails because of it.
TEST(PreflightTest, DirectoryAccessWritesThroughNoPlantedLink) {
  TempDir tmp;
  fs::create_directory(tmp / "inbox");
  std::ofstream(tmp / "precious") << "patient data";
  fs::create_symlink(tmp / "precious", tmp / "inbox" / ".pelorin_access_test");
  // The check passes, the linked file keeps its content, and the link stays as the folder's only
  // entry.
  EXPECT_NO_THROW(validate_directory_access(tmp / "inbox"));
  EXPECT_EQ(read_file(tmp / "precious"), "patient data");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp / "inbox")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{".pelorin_access_test"});
  EXPECT_TRUE(fs::is_symlink(tmp / "inbox" / ".pelorin_access_test"));
}

// An install of an older version left the queue's files and the inbox's own folders open to
// every local user. Only what the engine made itself is narrowed, never through a link: the
// per-user queue folder, but neither the inbox nor a queue folder the user named.
TEST(OwnFilesTest, NarrowsWhatAnOlderVersionLeftOpen) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (tmp / "share").string());
  const auto own_queue = tmp / "share" / "pelorin" / "queue";
  const auto configured_queue = tmp / "configured";
  const auto inbox = tmp / "share" / "pelorin" / "inbox";
  const auto ours = tmp / "ours.txt";  // a file of the user's that a link leads to

  // LinkToOurs entries are links to `ours`. OtherUsersFile entries are given to another owner,
  // which needs root.
  enum Kind { Folder, File, LinkToOurs, OtherUsersFile };
  struct Entry {
    fs::path path;
    Kind kind;
    mode_t before;
    mode_t after;
  };
  // `before` is the mode the test sets; `after` is the mode expected once both calls have run.
  // Entries whose two modes match must be left alone.
  const Entry installed[] = {
      {ours, File, 0644, 0644},
      {own_queue, Folder, 0775, 0700},
      {own_queue / "queue.redb", File, 0644, 0600},
      {own_queue / "queue.redb-lock", File, 0664, 0600},
      {inbox, Folder, 0777, 0777},
      {inbox / "processed", Folder, 0755, 0700},
      {inbox / "failed", Folder, 0700, 0700},
      {configured_queue, Folder, 0755, 0755},
      {configured_queue / "queue.redb", LinkToOurs, 0, 0},
      {configured_queue / "queue.redb-lock", OtherUsersFile, 0644, 0644},
  };
  const bool root = ::geteuid() == 0;  // only root can give a file away
  for (const auto& e : installed) {
    if (e.kind == OtherUsersFile && !root) continue;
    if (e.kind == Folder) fs::create_directories(e.path);
    // Creating the file with chmod afterwards, instead of relying on the umask, makes `before`
    // exact.
    if (e.kind == File || e.kind == OtherUsersFile) std::ofstream(e.path) << "x";
    if (e.kind == LinkToOurs) {
      fs::create_symlink(ours, e.path);
      // No chmod for links, because chmod would follow the link and change `ours`.
      continue;
    }
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
    if (e.kind == OtherUsersFile) {
      // Gives the file to a different uid and gid; the loop skipped this entry unless the test
      // runs as root.
      ASSERT_EQ(::chown(e.path.c_str(), 65534, 65534), 0);
    }
  }

  config::Config config;
  config.watcher.enabled = true;
  config.watcher.directory = inbox;
  testing::LogCapture logs;
  config.redb.data_dir = own_queue;
  const std::vector<std::string> expected = {
      own_queue.string() + " 0775->0700",
      (own_queue / "queue.redb").string() + " 0644->0600",
      (own_queue / "queue.redb-lock").string() + " 0664->0600",
      (inbox / "processed").string() + " 0755->0700",
  };
  // Each changed path comes back with its old and new octal modes, in the order queue folder,
  // database, lock file, processed. The inbox itself and `failed` are not listed.
  EXPECT_EQ(narrow_own_files(config), expected);
  config.redb.data_dir = configured_queue;
  // A user-named queue folder is never touched, and `processed` is already 0700 from the first
  // call, so this call changes nothing.
  EXPECT_EQ(narrow_own_files(config), std::vector<std::string>{});
  for (const auto& e : installed) {
    if (e.kind != LinkToOurs && (e.kind != OtherUsersFile || root)) {
      // `ours` keeps 0644, which shows the link in the named folder was not followed.
      EXPECT_EQ(mode_of(e.path), e.after) << e.path;
    }
  }
  std::size_t lines = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("older version") != std::string::npos) ++lines;
  }
  // One summary line across both calls: the second call changed nothing and logs nothing.
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(
      logs.contains({"INFO app_lib::embedded_service: Made private what an older "
                     "version left open to other users queue_folder=\"" +
                     expected[0] + "\" database=\"" + expected[1] + "\" lock_file=\"" +
                     expected[2] + "\" processed=\"" + expected[3] + "\""}));
}

TEST(EmbeddedServiceTest, FirstStartWritesTheTemplateAndForcesTheQueueFolder) {
  TempDir tmp;
  UserDirs dirs{tmp / "config", tmp / "data"};
  auto host = EmbeddedPelorinService::create(dirs);
  auto inbox = tmp / "data" / "inbox";
  EXPECT_TRUE(fs::is_directory(inbox));
  auto written = read_file(tmp / "config" / "config.yaml");
  auto expected = kTemplate;
  // Replaces the five characters of the INBOX placeholder with the real inbox path.
  expected.replace(expected.find("INBOX"), 5, inbox.string());
  EXPECT_EQ(written, expected);
  // The file may come to hold webhook secrets: only its owner may read it or its folder.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "config" / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The queue folder is forced into the data folder, whatever the file says.
  EXPECT_EQ(host.engine_config().redb.data_dir, tmp / "data" / "queue");
  EXPECT_EQ(host.engine_config().watcher.directory, inbox);
}

TEST(EmbeddedServiceTest, ExistingFileIsReadAsItIs) {
  TempDir tmp;
  UserDirs dirs{tmp / "config", tmp / "data"};
  fs::create_directories(dirs.config_dir);
  const std::string own =
      "tcp:\n  port: 7701\nsinks:\n  - type: webhook\n    url: \"http://127.0.0.1:9/x\"\n"
      "redb:\n  data_dir: /somewhere/else\n";
  std::ofstream(dirs.config_dir / "config.yaml") << own;
  auto host = EmbeddedPelorinService::create(dirs);
  EXPECT_EQ(read_file(dirs.config_dir / "config.yaml"), own);
  // Values from the user's file are used, but its redb data_dir is overridden by the per-user
  // queue folder.
  EXPECT_EQ(host.engine_config().tcp.port, 7701);
  EXPECT_EQ(host.engine_config().redb.data_dir, tmp / "data" / "queue");
}

TEST(EmbeddedServiceTest, LoadAndValidationFailuresNameTheFile) {
  TempDir tmp;
  auto file = tmp / "config.yaml";
  std::ofstream(file) << "tcp:\n  port: 7700\nsinks: []\n";
  EXPECT_EQ(error_of([&] { load_engine_config(file, std::nullopt); }),
            "Configuration validation failed: At least one sink must be configured. Please check "
            "your config settings.");
  std::ofstream(file, std::ios::trunc) << "tcp: [\n";
  auto error = error_of([&] { load_engine_config(file, std::nullopt); });
  // rfind from position 0 tests for a prefix; the parser's own text follows that prefix.
  EXPECT_EQ(error.rfind("Failed to load configuration from '" + file.string() + "': ", 0), 0u)
      << error;
  EXPECT_NE(error.find(". Please check the config file syntax."), std::string::npos) << error;
}

TEST(EmbeddedServiceTest, StartRefusesATakenPortAndStopOfAnIdleHostIsQuiet) {
  ListeningPort other_program;

  TempDir tmp;
  config::Config config;
  config.tcp.host = "127.0.0.1";
  config.tcp.port = other_program.port();
  // The REST API is disabled, so the only port that can fail the check is the held MLLP port.
  config.api.enabled = false;
  config.sinks.push_back(config::SinkConfig::Webhook{"http://127.0.0.1:9/x", std::nullopt, 30});
  config.redb.data_dir = tmp / "queue";
  EmbeddedPelorinService host(config);
  EXPECT_EQ(error_of([&] { host.start(); }),
            "TCP port 127.0.0.1:" + std::to_string(config.tcp.port) +
                " is already in use. Please close the application using this port or change the "
                "port in settings.");
  EXPECT_FALSE(host.engine_done().valid());
  // Stopping a host whose start threw must return without throwing; its result is not checked.
  host.stop();
}

}  // namespace
}  // namespace pelorin::service
