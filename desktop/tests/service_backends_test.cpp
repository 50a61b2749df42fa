// The launchd and systemd backends against fake launchctl/systemctl in a temporary HOME: the
// argv they run, the files they write, and how they read the managers' answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "daemon/backend_choice.h"
#include "daemon/job_files.h"
#include "daemon/launchd_backend.h"
#include "daemon/systemd_backend.h"
#include "support/fake_tools.h"

namespace pelorin::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakeTools;
using testing::ScopedEnv;
using testing::TempFolder;

// Runs fn and returns the what() text of any std::exception it throws, or an empty string when it
// returns normally, so an expected "" means the call succeeded and a text means it failed with
// exactly that message.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Keeps only the permission bits, so the file-type bits of st_mode never enter the comparison; the
// stat result is unchecked, and the zero-initialised struct makes a missing file read as mode 0.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

// A fake launchctl on PATH and a temporary home; the backend gets the LaunchAgents folder and 501,
// which the expected argv shows as the gui/501 domain target.
class LaunchdTest : public ::testing::Test {
 protected:
  FakeTools tools{{"launchctl"}};
  TempFolder home;
  LaunchdBackend backend{home.path() / "Library" / "LaunchAgents", 501};
  // The job file the backend is expected to write and load, named after the job label used in
  // every launchctl target below.
  std::filesystem::path plist = home.path() / "Library/LaunchAgents/com.vantyr.pelorin.plist";
};

TEST_F(LaunchdTest, InstallWritesThePlistAndLoadsItInTheUserDomain) {
  // With umask 077 a plainly created file would come out 0600, so the 0644 check below shows the
  // backend sets the mode itself; the '&' in the path must come out exactly as launchd_plist
  // renders it.
  const mode_t old = ::umask(077);
  backend.install("/opt/a&b/pelorin");
  ::umask(old);
  EXPECT_EQ(testing::read_file(plist), launchd_plist("/opt/a&b/pelorin"));
  EXPECT_EQ(mode_of(plist), 0644u);
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl bootstrap gui/501 " + plist.string()));
}

// An existing plist makes install boot out the old job first; the bootout's exit code 3 must not
// stop the bootstrap that follows.
TEST_F(LaunchdTest, ReinstallUnloadsTheOldJobFirstAndIgnoresItsFailure) {
  testing::write_file(plist, "old");
  tools.answer("bootout", 3, "", "Boot-out failed: 3: No such process");
  backend.install("/opt/pelorin");
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl bootout gui/501/com.vantyr.pelorin",
                                         "launchctl bootstrap gui/501 " + plist.string()));
}

TEST_F(LaunchdTest, StopUnloadsAndKeepsTheFile) {
  testing::write_file(plist, "x");
  backend.stop();
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl bootout gui/501/com.vantyr.pelorin"));
  EXPECT_TRUE(std::filesystem::exists(plist));
}

// Exit code 113 from print is read as a job that is not loaded, so start bootstraps the plist
// before kickstarting it.
TEST_F(LaunchdTest, StartLoadsAnUnloadedJobThenKicksIt) {
  testing::write_file(plist, "x");
  tools.answer("print", 113, "", "Could not find service");
  backend.start();
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl print gui/501/com.vantyr.pelorin",
                                         "launchctl bootstrap gui/501 " + plist.string(),
                                         "launchctl kickstart gui/501/com.vantyr.pelorin"));
}

// Here print is not scripted to fail, so the job counts as loaded and only the kickstart follows.
TEST_F(LaunchdTest, StartOfALoadedJobOnlyKicksIt) {
  backend.start();
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl print gui/501/com.vantyr.pelorin",
                                         "launchctl kickstart gui/501/com.vantyr.pelorin"));
}

// Launchd's own state decides Running even with no file; once print fails, the plist's presence
// separates Stopped from NotInstalled.
TEST_F(LaunchdTest, StatusFromLaunchdAndTheFile) {
  struct Case {
    int print_rc;
    const char* print_out;
    bool file;
    AgentState expected;
  };
  const Case cases[] = {
      {0, "gui/501/com.vantyr.pelorin = {\n\tstate = running\n}", false, AgentState::Running},
      {0, "gui/501/com.vantyr.pelorin = {\n\tstate = not running\n}", true, AgentState::Stopped},
      {113, "", true, AgentState::Stopped},
      {113, "", false, AgentState::NotInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print_out);
    // Each case starts from no file, so a plist left by an earlier case cannot change the result.
    std::filesystem::remove(plist);
    if (c.file) testing::write_file(plist, "x");
    tools.answer("print", c.print_rc, c.print_out, c.print_rc ? "Could not find service" : "");
    EXPECT_EQ(backend.status(), c.expected);
  }
}

// The bootout failure is ignored and the file is still deleted; a second uninstall then fails with
// the filesystem's "No such file or directory" text.
TEST_F(LaunchdTest, UninstallUnloadsThenDeletesTheFile) {
  testing::write_file(plist, "x");
  tools.answer("bootout", 3, "", "No such process");
  backend.uninstall();
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_THAT(tools.calls(), ElementsAre("launchctl bootout gui/501/com.vantyr.pelorin"));
  EXPECT_EQ(error_of([&] { backend.uninstall(); }), "No such file or directory");
}

// A nonzero exit becomes "Command failed with exit code N: " plus stderr with its surrounding
// whitespace trimmed; stdout ("ignored") is not part of the text.
TEST_F(LaunchdTest, FailingRunsReadAsCommandFailures) {
  tools.answer("kickstart", 5, "ignored", "  Input/output error \n");
  EXPECT_EQ(error_of([&] { backend.start(); }),
            "Command failed with exit code 5: Input/output error");
}

// A launchctl that never returns is killed, and the failure is reported with exit code -1 and the
// timed-out text.
TEST_F(LaunchdTest, AHangingLaunchctlIsKilled) {
  tools.hang("bootout");
  EXPECT_EQ(error_of([&] { backend.stop(); }),
            "Command failed with exit code -1: Failed to execute command with no output (timed out "
            "and was killed)");
}

class SystemdTest : public ::testing::Test {
 protected:
  FakeTools tools{{"systemctl"}};
  TempFolder config;
  // Same pattern as the launchd fixture: a fake systemctl, with the backend writing into
  // config/systemd/user.
  SystemdBackend backend{config.path() / "systemd" / "user"};
  std::filesystem::path unit = config.path() / "systemd/user/com.vantyr.pelorin.service";
};

// The space in the path must survive into the unit exactly as systemd_unit renders it; the manager
// is reloaded before the unit is enabled and started in one call.
TEST_F(SystemdTest, InstallWritesTheUnitReloadsEnablesAndStarts) {
  backend.install("/opt/pelorin bin/pelorin");
  EXPECT_EQ(testing::read_file(unit), systemd_unit("/opt/pelorin bin/pelorin"));
  EXPECT_EQ(mode_of(unit), 0644u);
  EXPECT_THAT(tools.calls(),
              ElementsAre("systemctl --user daemon-reload",
                          "systemctl --user enable --now com.vantyr.pelorin.service"));
}

// A newline in the path would begin a new line in the unit file, so install refuses it with the
// full path in the message and writes no file at all.
TEST_F(SystemdTest, InstallRefusesControlCharactersInThePath) {
  EXPECT_EQ(error_of([&] { backend.install("/opt/x\nExecStartPre=/bin/evil"); }),
            "The executable's path contains control characters: /opt/x\nExecStartPre=/bin/evil");
  EXPECT_FALSE(std::filesystem::exists(unit));
}

// Uninstall disables with --now, deletes the unit and then reloads, so the manager stops seeing
// the unit after the file is gone.
TEST_F(SystemdTest, StartStopUninstall) {
  testing::write_file(unit, "x");
  backend.start();
  backend.stop();
  backend.uninstall();
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_THAT(tools.calls(),
              ElementsAre("systemctl --user start com.vantyr.pelorin.service",
                          "systemctl --user stop com.vantyr.pelorin.service",
                          "systemctl --user disable --now com.vantyr.pelorin.service",
                          "systemctl --user daemon-reload"));
}

// ActiveState "active" or "activating" means Running; any other state with LoadState loaded means
// Stopped even without a file; "not-found" falls back to the file to tell Stopped from
// NotInstalled.
TEST_F(SystemdTest, StatusFromTheManagerAndTheFile) {
  struct Case {
    const char* show;
    bool file;
    AgentState expected;
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\n", true, AgentState::Running},
      {"LoadState=loaded\nActiveState=activating\n", true, AgentState::Running},
      {"LoadState=loaded\nActiveState=inactive\n", true, AgentState::Stopped},
      {"LoadState=loaded\nActiveState=failed\n", false, AgentState::Stopped},
      {"LoadState=not-found\nActiveState=inactive\n", true, AgentState::Stopped},
      {"LoadState=not-found\nActiveState=inactive\n", false, AgentState::NotInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    std::filesystem::remove(unit);
    if (c.file) testing::write_file(unit, "x");
    tools.answer("show", 0, c.show);
    EXPECT_EQ(backend.status(), c.expected);
  }
  // A failing show is not read as a state: status throws the usual command-failure text.
  tools.answer("show", 1, "", "Failed to connect to bus: No medium found");
  EXPECT_EQ(error_of([&] { backend.status(); }),
            "Command failed with exit code 1: Failed to connect to bus: No medium found");
}

// launchctl on PATH wins outright; systemd is chosen only when `systemctl --user show
// --property=Version` succeeds; otherwise the "none" error is thrown.
TEST(ServiceManagerChoice, LaunchctlFirstThenAnsweringSystemdElseNone) {
  TempFolder home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "xdg").string());
  {
    FakeTools tools{{"launchctl", "systemctl"}};
    auto manager = choose_service_manager();
    auto* launchd = dynamic_cast<LaunchdBackend*>(manager.get());
    ASSERT_NE(launchd, nullptr);
    EXPECT_EQ(launchd->job_file(), home.path() / "Library/LaunchAgents/com.vantyr.pelorin.plist");
  }
  {
    FakeTools tools{{"systemctl"}};
    auto manager = choose_service_manager();
    auto* systemd = dynamic_cast<SystemdBackend*>(manager.get());
    ASSERT_NE(systemd, nullptr);
    EXPECT_EQ(systemd->job_file(), home.path() / "xdg/systemd/user/com.vantyr.pelorin.service");
    EXPECT_THAT(tools.calls(), ElementsAre("systemctl --user show --property=Version"));
  }
  {
    // An empty XDG_CONFIG_HOME is treated like an unset one, so the unit goes under HOME/.config.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", "");
    FakeTools tools{{"systemctl"}};
    auto manager = choose_service_manager();
    EXPECT_EQ(dynamic_cast<SystemdBackend*>(manager.get())->job_file(),
              home.path() / ".config/systemd/user/com.vantyr.pelorin.service");
  }
  const std::string none =
      "No per-user service manager found (neither launchctl nor a systemd user manager)";
  {
    FakeTools tools{{"systemctl"}};
    tools.answer("show", 1, "", "Failed to connect to bus");
    EXPECT_EQ(error_of([] { choose_service_manager(); }), none);
  }
  {
    // An empty tool list puts neither launchctl nor systemctl on PATH.
    FakeTools tools{std::vector<std::string>{}};
    EXPECT_EQ(error_of([] { choose_service_manager(); }), none);
  }
}

}  // namespace
}  // namespace pelorin::desktop
