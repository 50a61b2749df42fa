// Service control and updates through the headless shell, as the desktop application uses
// them: fake launchctl/systemctl on PATH in a temporary HOME, a /livez stub for the service,
// and a local HTTPS update server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/job_files.h"
#include "support/fake_tools.h"
#include "support/livez_stub.h"
#include "support/shell_process.h"
#include "support/temp_folder.h"
#include "support/update_fixture.h"

namespace pelorin::desktop {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeTools;
using testing::LivezStub;
using ::testing::Pair;
using testing::read_file;
using testing::ShellProcess;
using testing::TempFolder;
using testing::write_file;

// A private home with an engine configuration on free ports, and a stand-in engine executable.
class ShellDriverTest : public ::testing::Test {
 protected:
  // Builds the temporary home before any shell starts: the engine configuration goes where
  // XDG_CONFIG_HOME from env() points, so the embedded engine reads it, and engine_dir() gets an
  // executable for --engine-dir. Port 0 on the TCP and API listeners lets the operating system
  // choose free ports, so concurrent runs do not collide.
  ShellDriverTest() {
    ::chmod(root.path().c_str(), 0755);
    write_file(
        root.path() / "xdg-config/pelorin/config.yaml",
        "tcp:\n  port: 0\n  host: 127.0.0.1\n  enabled: true\n"
        "watcher:\n  enabled: false\n  directory: " +
            (root.path() / "inbox").string() +
            "\n"
            "workers:\n  count: 1\n  max_attempts: 1\n"
            "api:\n  port: 0\n  host: 127.0.0.1\n  enabled: true\n"
            "sinks:\n  - type: webhook\n    url: \"http://127.0.0.1:9/hook\"\n    timeout: 1\n");
    // The engine only has to exist and be executable here: the script exits 0 at once. Its
    // directory is set to 0755 after the file is written.
    write_file(engine_dir() / "pelorin", "#!/bin/sh\nexit 0\n", 0755);
    ::chmod(engine_dir().c_str(), 0755);
  }

  std::filesystem::path engine_dir() const { return root.path() / "engine"; }
  // std::filesystem::canonical resolves symlinks in the temporary path, so the expected unit and
  // plist text holds the same absolute path the shell writes. It throws if the file is missing,
  // but the constructor has already created it.
  std::filesystem::path engine() const {
    return std::filesystem::canonical(engine_dir() / "pelorin");
  }

  // Points HOME and both XDG directories into the temporary root. The expected paths follow from
  // these values: the unit under xdg-config/systemd/user and the plist under
  // home/Library/LaunchAgents.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root.path() / "home").string()},
            {"XDG_CONFIG_HOME", (root.path() / "xdg-config").string()},
            {"XDG_DATA_HOME", (root.path() / "xdg-data").string()}};
  }

  // Puts the shell executable, fixed at build time by PELORIN_SHELL_EXECUTABLE, first as argv[0],
  // ahead of the test's own flags.
  std::vector<std::string> shell_args(std::vector<std::string> extra) const {
    std::vector<std::string> args{PELORIN_SHELL_EXECUTABLE};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Events after output line `from`.
  static std::vector<std::pair<std::string, json>> events_from(const ShellProcess& shell,
                                                               std::size_t from) {
    std::vector<std::pair<std::string, json>> out;
    const auto lines = shell.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto j = json::parse(lines[i], nullptr, false);
      if (j.is_object() && j.contains("event"))
        out.emplace_back(j["event"].get<std::string>(), j["payload"]);
    }
    return out;
  }

  // A release server offering `package` as `version`, signed as `signed_version`, and the
  // target the shell installs over (holding `current`); the shell's arguments check there.
  struct Release {
    testing::HttpsServer server;
    testing::TestSigner signer;
    std::filesystem::path target;
  };
  // Writes the package and a manifest named linux_x86_64.json, which the endpoint template
  // {{target}}_{{arch}}.json must expand to for the shell to find it. The signature covers the
  // package together with a comment made from signed_version. A signed_version that differs from
  // version therefore gives a genuinely signed package whose manifest claims another version.
  // prehashed is passed to the signer unchanged.
  std::vector<std::string> offer(Release& release, const std::string& package,
                                 const std::string& version, const std::string& signed_version,
                                 const std::string& current, bool prehashed = false) const {
    write_file(release.server.root() / "pkg", package);
    write_file(
        release.server.root() / "linux_x86_64.json",
        json{{"version", version},
             {"url", release.server.url("/pkg")},
             {"signature",
              release.signer.sign(package, testing::release_comment(signed_version), prehashed)}}
            .dump());
    // The target starts out holding `current`, so tests can read it back to see whether an install
    // replaced it.
    release.target = root.path() / "app/pelorin-desktop";
    write_file(release.target, current, 0755);
    ::chmod(release.target.parent_path().c_str(), 0755);
    // The CA file lets the shell verify the local server's certificate. The {{target}} and
    // {{arch}} placeholders are left for the shell to fill in.
    return shell_args({"--update-endpoint", release.server.url("/{{target}}_{{arch}}.json"),
                       "--update-pubkey", release.signer.public_key(), "--update-ca",
                       release.server.ca_file(), "--update-target", release.target.string()});
  }

  // This is the only data member, so it is constructed before the constructor body writes under
  // it.
  TempFolder root{TempFolder::Under::TrustedChain};
};

TEST_F(ShellDriverTest, SystemdServiceSetUpFromEmbeddedModeAndCleanedUp) {
  // Places a fake systemctl on PATH and records each of its invocations for tools.calls().
  FakeTools tools{{"systemctl"}};
  // `systemctl show` exits 0 and reports not-found, so start-up detects no installed service and
  // runs the engine embedded.
  tools.answer("show", 0, "LoadState=not-found\nActiveState=inactive\n");
  // The stub answers /livez with 200 and counts its requests; its port is passed to the shell as
  // --service-port.
  LivezStub service(200);
  ShellProcess shell(shell_args({"--service-control", "--engine-dir", engine_dir().string(),
                                 "--service-port", std::to_string(service.port())}),
                     env());
  shell.wait_json("event", "service:ready");  // the embedded engine is up
  EXPECT_EQ(service.requests(), 0);           // nothing installed: detection probes nothing

  // Takes the line count before the call, so events_from skips the start-up events.
  std::size_t sent = shell.lines().size();
  EXPECT_EQ(shell.call(1, "setup_daemon_service"), (json{{"id", 1}, {"ok", nullptr}}));
  // The order is checked exactly, and "service:installing" appears twice with two different
  // payloads.
  EXPECT_THAT(events_from(shell, sent),
              ElementsAre(Pair("service:checking", "Checking service status"),
                          Pair("service:installing", "Installing service"),
                          Pair("service:installing", "Installing daemon service"),
                          Pair("service:starting", "Starting daemon service"),
                          Pair("service:health_check", "Waiting for service to become healthy"),
                          Pair("service:ready", "Service ready")));
  const auto unit = root.path() / "xdg-config/systemd/user/com.vantyr.pelorin.service";
  // The unit carries the temporary XDG directories as environment entries, next to the canonical
  // engine path.
  EXPECT_EQ(
      read_file(unit),
      systemd_unit(engine().string(), {"XDG_CONFIG_HOME=" + (root.path() / "xdg-config").string(),
                                       "XDG_DATA_HOME=" + (root.path() / "xdg-data").string()}));
  EXPECT_THAT(tools.calls(), Contains("systemctl --user enable --now com.vantyr.pelorin.service"));
  // The health check after `enable --now` reached the stub at least once.
  EXPECT_GE(service.requests(), 1);

  sent = shell.lines().size();
  EXPECT_EQ(shell.call(2, "cleanup_daemon_service"), (json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_THAT(tools.calls(), Contains("systemctl --user disable --now com.vantyr.pelorin.service"));
}

TEST_F(ShellDriverTest, LaunchdServiceInstalledInTheUserDomain) {
  FakeTools tools{{"launchctl"}};
  // A failing `launchctl print` with a not-found message leaves start-up in embedded mode, as the
  // wait for "service:ready" below shows.
  tools.answer("print", 113, "",
               "Could not find service \"com.vantyr.pelorin\" in domain for port");
  // The stub answers 204 rather than 200, and the health check still ends in "service:ready".
  LivezStub service(204);
  ShellProcess shell(shell_args({"--service-control", "--engine-dir", engine_dir().string(),
                                 "--service-port", std::to_string(service.port())}),
                     env());
  shell.wait_json("event", "service:ready");
  const std::size_t sent = shell.lines().size();
  EXPECT_EQ(shell.call(1, "setup_daemon_service"), (json{{"id", 1}, {"ok", nullptr}}));
  const auto plist = root.path() / "home/Library/LaunchAgents/com.vantyr.pelorin.plist";
  EXPECT_EQ(read_file(plist), launchd_plist(engine().string()));
  // The user domain is gui/<uid>. Bootstrap addresses it with the plist path, and kickstart
  // addresses it with the label appended.
  const std::string domain = "gui/" + std::to_string(::getuid());
  EXPECT_THAT(tools.calls(), Contains("launchctl bootstrap " + domain + " " + plist.string()));
  EXPECT_THAT(tools.calls(), Contains("launchctl kickstart " + domain + "/com.vantyr.pelorin"));
  EXPECT_EQ(events_from(shell, sent).back(),
            std::make_pair(std::string("service:ready"), json("Service ready")));
}

TEST_F(ShellDriverTest, FailedHandOverBringsTheEmbeddedEngineBack) {
  FakeTools tools{{"systemctl"}};
  // Detection finds nothing; `systemctl enable` then fails with exit 1. Its stderr appears
  // verbatim after "Command failed with exit code 1: " in the reply and in the event.
  tools.answer("show", 0, "LoadState=not-found\n");
  tools.answer("enable", 1, "", "Failed to enable unit: Unit file is masked.");
  // No stub listens behind --service-port 1, but enabling fails before the service is started or
  // checked.
  ShellProcess shell(shell_args({"--service-control", "--engine-dir", engine_dir().string(),
                                 "--service-port", "1"}),
                     env());
  shell.wait_json("event", "service:ready");
  const std::size_t sent = shell.lines().size();
  EXPECT_EQ(shell.call(1, "setup_daemon_service"),
            (json{{"id", 1},
                  {"error",
                   "Failed to install service: Command failed with exit code 1: Failed to enable "
                   "unit: Unit file is masked."}}));
  // The embedded engine was stopped for the service and has started again; the page is told.
  EXPECT_THAT(events_from(shell, sent),
              Contains(Pair("service:error",
                            "Failed to install service: Command failed with exit code 1: Failed "
                            "to enable unit: Unit file is masked.")));
  // Counts start-up banners over all output: one from the first start and one from the restart
  // after the failed hand-over gives 2.
  const auto lines = shell.lines();
  const auto starts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Pelorin v0.1.1 starting (embedded)") != std::string::npos;
  });
  EXPECT_EQ(starts, 2);
}

TEST_F(ShellDriverTest, SignedUpdateOfferedAtStartAndInstalledFromTheMenu) {
  Release release;
  // The package is 100000 bytes, so the final progress event reports both downloaded and total as
  // 100000, and the console shows 100% (100000/100000).
  const std::string package = std::string(100000, 'N');
  // The manifest and the signature both say 9.0.0, the target holds "old", and the signer is asked
  // for a prehashed signature.
  ShellProcess shell(offer(release, package, "9.0.0", "9.0.0", "old", true), env());
  const auto& target = release.target;
  std::size_t at = 0;
  shell.wait_line([](const std::string& l) { return l == "Update available: 0.1.1 -> 9.0.0"; });
  // `at` receives the index of the dialog line, so the next wait looks only at output after it.
  auto offer = shell.wait_line(
      [](const std::string& l) { return l.find("\"Update Available\"") != std::string::npos; }, 0,
      &at);
  shell.send({{"dialog_answer", "no"}});
  shell.wait_line([](const std::string& l) { return l == "User declined update"; }, at);
  EXPECT_EQ(read_file(target), "old");
  // The engine starts beside the update check; its event must come before those counted below.
  shell.wait_json("event", "service:ready");

  // From here on, events and lines from the start-up check are left out.
  const std::size_t sent = shell.lines().size();
  shell.send({{"menu", "check_updates"}});
  shell.wait_line(
      [](const std::string& l) { return l.find("\"Update Available\"") != std::string::npos; },
      sent, &at);
  shell.send({{"dialog_answer", "yes"}});
  // Accepting downloads the package, installs it over the target and then asks for a restart; the
  // restart is looked for only after the dialog line.
  shell.wait_json("restart", true, at);
  EXPECT_EQ(read_file(target), package);
  const auto events = events_from(shell, sent);
  ASSERT_FALSE(events.empty());
  // The last event of the menu check is the 100% progress report.
  EXPECT_EQ(
      events.back(),
      std::make_pair(std::string("update-download-progress"),
                     json::parse(R"({"downloaded":100000,"percentage":100,"total":100000})")));
  EXPECT_THAT(shell.lines(), Contains("Download progress: 100% (100000/100000)"));
}

TEST_F(ShellDriverTest, AnOlderSignedBuildOfferedAsNewerIsRefused) {
  Release release;
  // The package is really signed, but for 0.0.9 while the manifest offers 9.0.0; the version
  // mismatch alone must refuse it.
  ShellProcess shell(offer(release, "an old build, genuinely signed", "9.0.0", "0.0.9", "current"),
                     env());
  const auto& target = release.target;
  const std::string refusal =
      "Failed to check for updates: The release manifest offers version 9.0.0, but the package "
      "is signed as version 0.0.9";
  // The start-up check logs the refusal first; the menu check below shows the same text in an
  // error dialog.
  shell.wait_line([&](const std::string& l) { return l == refusal; });
  const std::size_t sent = shell.lines().size();
  shell.send({{"menu", "check_updates"}});
  const auto dialog = json::parse(shell.wait_line(
      [](const std::string& l) { return l.find("\"dialog\"") != std::string::npos; },
      sent))["dialog"];
  EXPECT_EQ(dialog["title"], "Update Check Error");
  EXPECT_EQ(dialog["message"], refusal);
  // No output line at any point offers the update, and the target keeps "current".
  for (const auto& line : shell.lines())
    EXPECT_EQ(line.find("Update Available"), std::string::npos);
  EXPECT_EQ(read_file(target), "current");
}

// A manifest is outside text: its version cannot forge a console line, reach the terminal as a
// control sequence, or make a line of any length.
TEST_F(ShellDriverTest, AVersionWithControlCharactersLeavesOneEscapedConsoleLine) {
  // The text is shaped like a log line, so a raw newline before it would make it look like a
  // separate entry.
  const std::string forged = "2026-01-01T00:00:00Z ERROR pelorin::api: forged";
  // The version is a real version, a newline, the forged line, an escape sequence and further
  // non-ASCII bytes, then 5000 digits. It is signed as 9.0.0, so the check fails and its error
  // quotes this version.
  const std::string version = "9.0.0\n" + forged + "\x1b[2J\xe2\x80\xae" + std::string(5000, '9');
  Release release;
  ShellProcess shell(offer(release, "a build", version, "9.0.0", "current"), env());
  const auto line = shell.wait_line(
      [](const std::string& l) { return l.rfind("Failed to check for updates: ", 0) == 0; });
  EXPECT_EQ(line.rfind("Failed to check for updates: The release manifest offers version "
                       "9.0.0\\n" +
                           forged + "\\x1b[2J\\u202e999",
                       0),
            0u)
      << line;
  // The long tail is cut and replaced by a count of the dropped bytes, which keeps the whole line
  // under 1000 characters.
  EXPECT_NE(line.find("bytes cut)"), std::string::npos) << line;
  EXPECT_LT(line.size(), 1000u);
  shell.wait_json("event", "service:ready");
  const auto lines = shell.lines();
  // Exactly one line mentions the offered version, so the newline did not split the message.
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("offers version") != std::string::npos; }),
            1);
  // No line starts with the forged text, and no line holds a raw escape byte.
  for (const auto& l : lines) {
    EXPECT_NE(l.rfind(forged, 0), 0u) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

TEST_F(ShellDriverTest, PlainHttpUpdateEndpointIsRefused) {
  // The endpoint is refused for its http scheme, and the message quotes it with the placeholders
  // still unexpanded.
  ShellProcess shell(shell_args({"--update-endpoint", "http://127.0.0.1:1/{{target}}.json"}),
                     env());
  shell.wait_json("event", "service:ready");
  shell.send({{"menu", "check_updates"}});
  const auto dialog = shell.wait_line(
      [](const std::string& l) { return l.find("\"dialog\"") != std::string::npos; });
  const auto j = json::parse(dialog)["dialog"];
  EXPECT_EQ(j["title"], "Update Check Error");
  EXPECT_EQ(j["message"],
            "Failed to check for updates: The update endpoint is not an https address: "
            "http://127.0.0.1:1/{{target}}.json");
}

}  // namespace
}  // namespace pelorin::desktop
