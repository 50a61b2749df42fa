// Finding the engine executable before it becomes a login job.
#include "daemon/engine_locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using testing::TempFolder;
using testing::write_file;

// A fixed uid that differs from the test runner's. Handing a file to it needs root, which the skip
// below accounts for.
constexpr uid_t kAnotherUser = 65534;

TEST(EngineLocator, LooksOnlyBesideTheProgram) {
  // The only candidate is pelorin in the program's folder; the resource folder passed first adds
  // nothing.
  const auto candidates = engine_candidates("/app/res", "/app/bin");
  EXPECT_EQ(candidates, std::vector<std::filesystem::path>{"/app/bin/pelorin"});
}

TEST(EngineLocator, ASidecarOutsideTheInstallationIsNeverTaken) {
  // The program unpacked two levels below a shared folder: whoever can write there could put
  // an executable where the old sidecar rule looked.
  TempFolder dir(TempFolder::Under::TrustedChain);
  const auto program = dir.path() / "shared/pelorin-app/bin";
  std::filesystem::create_directories(program);
  write_file(dir.path() / "shared/binaries/pelorin-x86_64-unknown-linux-gnu", "#!/bin/sh\n", 0755);
  write_file(dir.path() / "shared/binaries/pelorin-aarch64-unknown-linux-gnu", "#!/bin/sh\n", 0755);
  // Program and resource folders are the same, so the only candidate is bin/pelorin. The
  // triple-named executables in the sibling binaries folder are not considered.
  const auto lookup = find_engine(engine_candidates(program, program));
  EXPECT_TRUE(lookup.executable.empty());
  EXPECT_EQ(lookup.error, "Binary not found at:\n  " + (program / "pelorin").string());
}

TEST(EngineLocator, NoneFoundListsEveryCandidate) {
  TempFolder dir;
  const auto candidates = engine_candidates(dir.path() / "res", dir.path() / "bin");
  const auto lookup = find_engine(candidates);
  EXPECT_TRUE(lookup.executable.empty());
  std::string expected = "Binary not found at:";
  // The error is a header line followed by each candidate on its own line, indented by two spaces.
  for (const auto& candidate : candidates) expected += "\n  " + candidate.string();
  EXPECT_EQ(lookup.error, expected);
}

TEST(EngineLocator, TakesTheFirstAcceptableCandidateByItsCanonicalPath) {
  TempFolder dir(TempFolder::Under::TrustedChain);
  write_file(dir.path() / "bin/pelorin", "#!/bin/sh\n", 0755);
  ::chmod((dir.path() / "bin").c_str(), 0755);
  std::filesystem::create_directories(dir.path() / "res");
  // The program folder is passed as res/../bin, and the result is compared with the canonical
  // path, so the .. must be resolved in what is returned.
  const auto lookup = find_engine(engine_candidates(dir.path() / "res", dir.path() / "res/../bin"));
  EXPECT_EQ(lookup.error, "");
  EXPECT_EQ(lookup.executable, std::filesystem::canonical(dir.path() / "bin/pelorin"));
}

TEST(EngineLocator, RefusesWhatShouldNotRunAtLogin) {
  struct Case {
    const char* name;
    unsigned file_mode;  // 0: a folder instead of a file
    unsigned folder_mode;
    unsigned parent_mode;  // the folder above the engine's folder
    uid_t file_owner, folder_owner, parent_owner;
    std::string reason;  // "{parent}" stands for that folder's path
  };
  // The effective uid; the ownership checks compare file and folder owners against it.
  const uid_t me = ::geteuid();
  // The 01777 case sets the sticky bit, and such an ancestor is still refused as writable by
  // others.
  const Case cases[] = {
      {"folder", 0, 0755, 0755, me, me, me, "not a regular file"},
      {"not executable", 0644, 0755, 0755, me, me, me, "not executable"},
      {"group-writable file", 0775, 0755, 0755, me, me, me, "writable by group or others"},
      {"world-writable file", 0757, 0755, 0755, me, me, me, "writable by group or others"},
      {"another user's file", 0755, 0755, 0755, kAnotherUser, me, me, "owned by another user"},
      {"world-writable folder", 0755, 0777, 0755, me, me, me,
       "its folder is writable by group or others"},
      {"another user's folder", 0755, 0755, 0755, me, kAnotherUser, me,
       "its folder is owned by another user"},
      {"group-writable folder higher up", 0755, 0755, 0775, me, me, me,
       "{parent} is writable by group or others"},
      {"shared folder higher up", 0755, 0755, 01777, me, me, me,
       "{parent} is writable by group or others"},
      {"another user's folder higher up", 0755, 0755, 0755, me, me, kAnotherUser,
       "{parent} is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root, chown to another uid fails. These cases are skipped rather than tripping the
    // chown asserts below.
    if (me != 0 && (c.file_owner != me || c.folder_owner != me || c.parent_owner != me)) {
      continue;  // only root can hand a file to another user
    }
    // Each case gets a fresh shared/bin/pelorin tree, so modes and owners from one case cannot
    // carry over to the next.
    TempFolder dir(TempFolder::Under::TrustedChain);
    const auto parent = dir.path() / "shared";
    const auto folder = parent / "bin";
    const auto engine = folder / "pelorin";
    if (c.file_mode == 0)
      std::filesystem::create_directories(engine);
    else
      write_file(engine, "#!/bin/sh\n", c.file_mode);
    ::chmod(engine.c_str(), c.file_mode ? c.file_mode : 0755);
    ::chmod(folder.c_str(), c.folder_mode);
    ::chmod(parent.c_str(), c.parent_mode);
    // A gid of -1 tells chown to leave the group unchanged and set only the owner.
    ASSERT_EQ(::chown(engine.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, static_cast<gid_t>(-1)), 0);
    std::string reason = c.reason;
    // Replaces the 8-character "{parent}" with the canonical path of shared, which is how the
    // message names that folder.
    if (const auto at = reason.find("{parent}"); at != std::string::npos)
      reason.replace(at, 8, std::filesystem::canonical(parent).string());
    const auto lookup = find_engine({engine});
    EXPECT_TRUE(lookup.executable.empty());
    // The message names the engine path as given, not resolved, followed by the case's reason.
    EXPECT_EQ(lookup.error, "Refusing to install " + engine.string() + ": " + reason);
  }
}

TEST(EngineLocator, AnExecutableUnderTheSharedTemporaryFolderIsRefused) {
  struct stat shared {};
  ASSERT_EQ(::stat(std::filesystem::temp_directory_path().c_str(), &shared), 0);
  // Skipped when the system temporary folder is not world-writable, because then no ancestor is
  // shared.
  if (!(shared.st_mode & S_IWOTH)) GTEST_SKIP() << "the temporary folder is not shared here";
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir.path() / "pelorin", "#!/bin/sh\n", 0755);
  // The file and its own folder are 0755, so the refusal can only come from the world-writable
  // temporary folder above.
  const auto lookup = find_engine({dir.path() / "pelorin"});
  EXPECT_TRUE(lookup.executable.empty());
  EXPECT_NE(lookup.error.find(" is writable by group or others"), std::string::npos)
      << lookup.error;
}

}  // namespace
}  // namespace pelorin::desktop
