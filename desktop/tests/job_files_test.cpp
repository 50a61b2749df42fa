// The job definitions as the service managers read them.
#include "daemon/job_files.h"

#include <gtest/gtest.h>

namespace pelorin::desktop {
namespace {

// The exact launchd text expected: the label, the path as the only program argument, RunAtLoad,
// KeepAlive and the associated bundle identifier.
TEST(LaunchdPlist, ByteForByte) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.vantyr.pelorin</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Applications/Pelorin.app/Contents/MacOS/pelorin</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>AssociatedBundleIdentifiers</key>\n"
      "    <array>\n"
      "        <string>com.vantyr.pelorin</string>\n"
      "    </array>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(launchd_plist("/Applications/Pelorin.app/Contents/MacOS/pelorin"), expected);
}

TEST(LaunchdPlist, PathIsXmlCharacterData) {
  // The path holds &, <, >, both quote marks and the placeholder word.
  const auto plist = launchd_plist("/Users/a&b/<x>/BINARY_PATH_PLACEHOLDER\"'/pelorin");
  // &, < and > must become XML entities, while quote marks and the placeholder word stay literal.
  EXPECT_NE(
      plist.find("<string>/Users/a&amp;b/&lt;x&gt;/BINARY_PATH_PLACEHOLDER\"'/pelorin</string>"),
      std::string::npos);
  // No raw ampersand may remain anywhere in the plist.
  EXPECT_EQ(plist.find("a&b"), std::string::npos);
}

TEST(SystemdUnit, ExecStartQuotesThePath) {
  struct Case {
    const char* path;
    const char* exec_start;
  };
  const Case cases[] = {
      {"/opt/pelorin/pelorin", "ExecStart=\"/opt/pelorin/pelorin\"\n"},
      {"/home/a b/pelorin", "ExecStart=\"/home/a b/pelorin\"\n"},
      {"/home/100%/$HOME/pelorin", "ExecStart=\"/home/100%%/$$HOME/pelorin\"\n"},
      {"/home/q\"uote\\/pelorin", "ExecStart=\"/home/q\\\"uote\\\\/pelorin\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(systemd_unit(c.path).find(c.exec_start), std::string::npos) << systemd_unit(c.path);
  }
}

// Environment lines come before ExecStart and are quoted the same way. In them % is doubled but $
// stays single, unlike in ExecStart.
TEST(SystemdUnit, PassesTheDesktopsFoldersOn) {
  const auto unit =
      systemd_unit("/opt/pelorin", {"XDG_CONFIG_HOME=/home/a b/100%", "XDG_DATA_HOME=/d\"$x"});
  EXPECT_NE(unit.find("\nEnvironment=\"XDG_CONFIG_HOME=/home/a b/100%%\"\n"
                      "Environment=\"XDG_DATA_HOME=/d\\\"$x\"\n"
                      "ExecStart=\"/opt/pelorin\"\n"),
            std::string::npos)
      << unit;
}

// The unit restarts after any exit with a 5-second delay, and is installed under default.target so
// it starts at login.
TEST(SystemdUnit, RestartsForeverAndStartsAtLogin) {
  const auto unit = systemd_unit("/opt/pelorin");
  EXPECT_NE(unit.find("\n[Service]\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestartSec=5\n"), std::string::npos);
  EXPECT_NE(unit.find("\n[Install]\nWantedBy=default.target\n"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::desktop
