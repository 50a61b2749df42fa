// The update check end to end: against a local HTTPS server with its own certificate
// authority, keys made for the test, and a scratch executable in place of our own.
#include "updates/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.h"
#include "support/fakes.h"
#include "support/update_fixture.h"
#include "updates/signed_updater.h"

namespace pelorin::desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeConsole;
using testing::FakeDialogs;
using testing::FakeEvents;
using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::read_file;
using testing::release_comment;
using testing::TempFolder;
using testing::TestSigner;
using testing::write_file;

// An executable shell script stands in for the installed program; tests compare the target with it
// to prove nothing replaced it.
const std::string kOldBinary = "#!/bin/sh\necho old\n";

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    // The package is 4000 'P's plus "new build", 4009 bytes in all, the total the progress checks
    // expect.
    write_file(target(), kOldBinary, 0755);
    package = std::string(4000, 'P') + "new build";
  }

  // The target lives in scratch, so each test starts with its own copy of the old program.
  std::filesystem::path target() const { return scratch.path() / "pelorin-desktop"; }

  // Publishes a manifest offering `version` with the package and the given signature.
  void publish(const std::string& version, const std::string& signature,
               const std::string& package_path = "/pkg/pelorin") {
    // The package always lands at /pkg/pelorin; package_path changes only the address in the
    // manifest, so a query string still reaches the same file.
    write_file(server.root() / "pkg/pelorin", package);
    // The manifest is written only under linux_x86_64, so the check finds it only where the
    // endpoint's {{target}}_{{arch}} expands to that folder.
    write_file(
        server.root() / "desktop/linux_x86_64/latest.json",
        nlohmann::json{
            {"version", version}, {"url", server.url(package_path)}, {"signature", signature}}
            .dump());
  }

  UpdateSettings settings(std::string endpoint = "") const {
    // An empty endpoint selects the server's templated manifest address; the running version is
    // 0.1.1 throughout, and the target is the scratch executable.
    return {endpoint.empty() ? server.url("/desktop/{{target}}_{{arch}}/latest.json") : endpoint,
            signer.public_key(), "0.1.1", server.ca_file(), target().string()};
  }

  void run(bool manual, std::string endpoint = "") {
    const UpdateSettings s = settings(std::move(endpoint));
    // The factory copies the settings into a new SignedUpdater on each call, and the restart
    // callback only counts, so tests assert on restarts.
    check_for_updates({console, dialogs, events, [s] { return std::make_unique<SignedUpdater>(s); },
                       [this] { ++restarts; }, "0.1.1"},
                      manual);
  }

  // Titles come in the order the dialogs were shown.
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (const auto& d : dialogs.shown()) t.push_back(d.title);
    return t;
  }

  // Members are destroyed in reverse order, so the server outlives everything declared after it.
  HttpsServer server;
  TestSigner signer;
  TempFolder scratch;
  std::string package;
  FakeConsole console;
  FakeDialogs dialogs;
  FakeEvents events;
  int restarts = 0;
};

TEST_F(UpdateCheckTest, NoNewerVersion) {
  // The offered version equals the running 0.1.1, so it is not newer and nothing is offered.
  publish("0.1.1", signer.sign(package, release_comment("0.1.1")));
  // An automatic check only logs its answer; the manual check below also shows an info dialog.
  run(false);
  EXPECT_THAT(console.lines(), ElementsAre("out: No updates available"));
  EXPECT_TRUE(dialogs.shown().empty());
  run(true);
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "No Updates Available");
  EXPECT_EQ(dialogs.shown()[0].message, "You're running the latest version (v0.1.1).");
  EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Info);
}

TEST_F(UpdateCheckTest, DeclinedOfferDownloadsNothing) {
  publish("0.2.0", signer.sign(package, release_comment("0.2.0")));
  // No is the only queued answer, so the offer is declined and the target must stay byte for byte
  // the old script.
  dialogs.answer_with({DialogAnswer::No});
  run(false);
  EXPECT_THAT(console.lines(),
              ElementsAre("out: Update available: 0.1.1 -> 0.2.0", "out: User declined update"));
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "Update Available");
  EXPECT_EQ(dialogs.shown()[0].message,
            "Update v0.2.0 is available. Would you like to install it now?");
  EXPECT_EQ(dialogs.shown()[0].buttons, DialogButtons::YesNo);
  EXPECT_EQ(read_file(target()), kOldBinary);
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCheckTest, AcceptedOfferInstallsWithProgressAndRestarts) {
  // Runs once with a plain signature and once prehashed; the mode 0750 written each round checks
  // that the installed file keeps the old file's permission bits.
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    write_file(target(), kOldBinary, 0750);
    // The fakes are cleared each round so only that round's output counts, while restarts keeps
    // adding up.
    console.clear();
    events.clear();
    dialogs.clear();
    publish("0.2.0", signer.sign(package, release_comment("0.2.0"), prehashed));
    dialogs.answer_with({DialogAnswer::Yes});
    run(false);
    EXPECT_EQ(read_file(target()), package);
    struct stat st {};
    ::stat(target().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_THAT(titles(), ElementsAre("Update Available", "Update Complete"));
    EXPECT_THAT(console.lines(), Contains("out: Update download completed, installing..."));
    // 4009 is the package size set in the constructor, so 100% means the whole file arrived.
    EXPECT_THAT(console.lines(), Contains("out: Download progress: 100% (4009/4009)"));
    EXPECT_EQ(console.lines().back(), "out: Restarting application...");
    ASSERT_FALSE(events.events().empty());
    const auto last = events.events().back();
    EXPECT_EQ(last.name, "update-download-progress");
    // The payload keys print in alphabetical order because nlohmann::json keeps object members
    // sorted.
    EXPECT_EQ(last.payload.dump(), R"({"downloaded":4009,"percentage":100,"total":4009})");
  }
  // Two, one for each round.
  EXPECT_EQ(restarts, 2);
}

TEST_F(UpdateCheckTest, WithoutALengthTheSumIsPrinted) {
  // Only the manifest address gains the query; the test expects a byte total on the console and no
  // progress events.
  publish("0.2.0", signer.sign(package, release_comment("0.2.0")), "/pkg/pelorin?nolength");
  dialogs.answer_with({DialogAnswer::Yes});
  run(false);
  EXPECT_EQ(read_file(target()), package);
  EXPECT_THAT(console.lines(), Contains("out: Downloaded: 4009 bytes"));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(UpdateCheckTest, BadSignatureLeavesTheExecutableAlone) {
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"signature of other bytes", signer.sign(package + "x", release_comment("0.2.0")),
       "The update's signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    dialogs.clear();
    publish("0.2.0", c.signature);
    dialogs.answer_with({DialogAnswer::Yes});
    run(false);
    EXPECT_EQ(read_file(target()), kOldBinary);
    ASSERT_THAT(titles(), ElementsAre("Update Available", "Update Error"));
    EXPECT_EQ(dialogs.shown()[1].message, "Failed to install update: " + c.error);
    EXPECT_EQ(dialogs.shown()[1].kind, DialogKind::Error);
    EXPECT_EQ(console.lines().back(), "err: Failed to download and install update: " + c.error);
  }
  EXPECT_EQ(restarts, 0);
  // Only the target may be left in scratch: no download or temporary file may remain beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST_F(UpdateCheckTest, OnlyWhatThePublisherSignedIsOffered) {
  // The manifest is not signed: a host or proxy that controls it must not be able to roll back
  // to an older signed build or pass off another platform's file.
  const std::string ours = update_target() + "_" + update_arch();
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string comment;
    std::string error;  // empty: no update is offered and nothing is said
  };
  // Each comment is signed by the test's own key, except that an empty comment selects the
  // stranger's key below.
  const Case cases[] = {
      {"older build under a newer version", "9.0.0", release_comment("0.0.9"),
       "The release manifest offers version 9.0.0, but the package is signed as version 0.0.9"},
      {"another platform's package", "0.2.0", release_comment("0.2.0", "darwin_aarch64"),
       "The package is signed for darwin_aarch64, not for " + ours},
      {"no version signed", "0.2.0", "timestamp:1700000000\tfile:pelorin\ttarget:" + ours,
       "The update signature's trusted comment has no version"},
      {"no target signed", "0.2.0", "timestamp:1700000000\tfile:pelorin\tversion:0.2.0",
       "The update signature's trusted comment has no target"},
      {"genuinely older build", "0.0.9", release_comment("0.0.9"), ""},
      {"signed by someone else", "0.2.0", "", "The update was signed with a different key"},
  };
  TestSigner stranger;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    dialogs.clear();
    // The stranger's signature carries a well-formed comment, so only the key can be what fails.
    publish(c.manifest_version, c.comment.empty()
                                    ? stranger.sign(package, release_comment(c.manifest_version))
                                    : signer.sign(package, c.comment));
    dialogs.answer_with({DialogAnswer::Yes});
    // A manual run shows an error dialog as well as the console line; no offer is made, so exactly
    // one dialog appears.
    run(true);
    EXPECT_EQ(read_file(target()), kOldBinary);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    // Only "genuinely older build" has no error: a consistent but older release is simply not
    // offered.
    if (c.error.empty()) {
      EXPECT_EQ(dialogs.shown()[0].title, "No Updates Available");
      EXPECT_THAT(console.lines(), ElementsAre("out: No updates available"));
    } else {
      EXPECT_EQ(dialogs.shown()[0].title, "Update Check Error");
      EXPECT_EQ(dialogs.shown()[0].message, "Failed to check for updates: " + c.error);
      EXPECT_THAT(console.lines(), ElementsAre("err: Failed to check for updates: " + c.error));
    }
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCheckTest, InstallationChecksTheSignedReleaseAgain) {
  publish("0.2.0", signer.sign(package, release_comment("0.2.0")));
  // Calling the updater directly skips the check, which shows that download_and_install tests the
  // signed version again by itself.
  SignedUpdater updater(settings());
  const auto offered_as = [&](const std::string& version, const std::string& comment) {
    try {
      // The offer carries 0.1.1, the version, the package address and a new signature with the
      // given comment.
      updater.download_and_install(
          {"0.1.1", version, server.url("/pkg/pelorin"), signer.sign(package, comment)}, {}, {});
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // An empty text means the call returned and installed the package.
    return std::string();
  };
  EXPECT_EQ(
      offered_as("9.0.0", release_comment("0.0.9")),
      "The release manifest offers version 9.0.0, but the package is signed as version 0.0.9");
  EXPECT_EQ(offered_as("0.0.9", release_comment("0.0.9")),
            "Version 0.0.9 is not newer than the running 0.1.1");
  // Both refusals leave the target untouched; only the third call replaces it.
  EXPECT_EQ(read_file(target()), kOldBinary);
  EXPECT_EQ(offered_as("0.2.0", release_comment("0.2.0")), "");
  EXPECT_EQ(read_file(target()), package);
}

TEST_F(UpdateCheckTest, UnwritableTargetIsAClearError) {
  // /proc takes no new files, not even from root: it stands in for a protected install folder.
  publish("0.2.0", signer.sign(package, release_comment("0.2.0")));
  dialogs.answer_with({DialogAnswer::Yes});
  // The target /proc/version cannot be replaced, because no new file can be created beside it.
  const UpdateSettings s{server.url("/desktop/{{target}}_{{arch}}/latest.json"),
                         signer.public_key(), "0.1.1", server.ca_file(), "/proc/version"};
  check_for_updates({console, dialogs, events, [s] { return std::make_unique<SignedUpdater>(s); },
                     [this] { ++restarts; }, "0.1.1"},
                    false);
  ASSERT_THAT(titles(), ElementsAre("Update Available", "Update Error"));
  // The test fixes only the start of the message.
  EXPECT_THAT(dialogs.shown()[1].message,
              HasSubstr("Failed to install update: Cannot install the update"));
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCheckTest, PlainHttpIsRefused) {
  // An http endpoint: the updater is not even built; only a user who asked sees why.
  run(false, "http://localhost:1/desktop/{{target}}_{{arch}}/latest.json");
  // An automatic check with a plain http endpoint says nothing at all.
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(dialogs.shown().empty());
  run(true, "http://localhost:1/desktop/{{target}}_{{arch}}/latest.json");
  ASSERT_THAT(titles(), ElementsAre("Update Check Error"));
  EXPECT_EQ(dialogs.shown()[0].message,
            "Failed to check for updates: The update endpoint is not an https address: "
            "http://localhost:1/desktop/{{target}}_{{arch}}/latest.json");

  // An http package address in a genuine manifest.
  dialogs.clear();
  // The manifest is written by hand because publish always uses the server's https address.
  write_file(server.root() / "desktop/linux_x86_64/latest.json",
             nlohmann::json{{"version", "0.2.0"},
                            {"url", "http://localhost:1/pkg"},
                            {"signature", signer.sign(package, release_comment("0.2.0"))}}
                 .dump());
  dialogs.answer_with({DialogAnswer::Yes});
  run(false);
  ASSERT_THAT(titles(), ElementsAre("Update Available", "Update Error"));
  EXPECT_EQ(dialogs.shown()[1].message,
            "Failed to install update: Refusing a non-HTTPS address: http://localhost:1/pkg");
  EXPECT_EQ(read_file(target()), kOldBinary);
}

TEST_F(UpdateCheckTest, FailedChecks) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string ca;
    std::string error_part;
  };
  const Case cases[] = {
      {"unknown certificate authority", "", "/dev/null", "failed"},
      {"missing manifest", server.url("/nothing/{{target}}.json"), server.ca_file(),
       "HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    dialogs.clear();
    UpdateSettings s = settings(c.endpoint);
    // The CA is replaced after settings() has filled in the server's own file.
    s.ca_file = c.ca;
    check_for_updates(
        {console, dialogs, events, [s] { return std::make_unique<SignedUpdater>(s); }, {}, "0.1.1"},
        true);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_THAT(console.lines()[0], HasSubstr("err: Failed to check for updates: "));
    EXPECT_THAT(console.lines()[0], HasSubstr(c.error_part));
    ASSERT_THAT(titles(), ElementsAre("Update Check Error"));
    // The dialog's message is the console line without its "err: " prefix.
    EXPECT_EQ("err: " + dialogs.shown()[0].message, console.lines()[0]);
  }
}

}  // namespace
}  // namespace pelorin::desktop
