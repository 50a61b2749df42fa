// Finding the engine executable before it becomes a login job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/engine_locator.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using testing::TempFolder;
using testing::write_file;

// The first candidate is the resource folder joined with a relative sidecar path and is not
// normalized, so both ".." segments stay in the string. The second is the binary folder plus the
// plain executable name. find_engine tries them in this order.
TEST(EngineLocator, CandidatesKeepTheirDotDots) {
  const auto candidates = engine_candidates("/app/res", "/app/bin");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].string(), "/app/res/../../binaries/" + sidecar_name());
  EXPECT_EQ(candidates[1].string(), "/app/bin/pelorin");
}

// An empty temporary folder holds neither candidate, so the lookup gives no executable. The error
// lists each candidate in order, each on its own line and indented by two spaces.
TEST(EngineLocator, NoneFoundListsEveryCandidate) {
  TempFolder dir;
  const auto candidates = engine_candidates(dir.path() / "res", dir.path() / "bin");
  const auto lookup = find_engine(candidates);
  EXPECT_TRUE(lookup.executable.empty());
  EXPECT_EQ(lookup.error, "Binary not found at:\n  " + candidates[0].string() + "\n  " + candidates[1].string());
}

// The folder and file get mode 0755 because group- or world-writable files and folders are
// refused. The second candidate goes through "res/..", so the test checks that the accepted path
// comes back canonical rather than as it was given.
TEST(EngineLocator, TakesTheFirstAcceptableCandidateByItsCanonicalPath) {
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir.path() / "bin/pelorin", "#!/bin/sh\n", 0755);
  ::chmod((dir.path() / "bin").c_str(), 0755);
  std::filesystem::create_directories(dir.path() / "res");
  const auto lookup = find_engine(engine_candidates(dir.path() / "res", dir.path() / "res/../bin"));
  EXPECT_EQ(lookup.error, "");
  EXPECT_EQ(lookup.executable, std::filesystem::canonical(dir.path() / "bin/pelorin"));
}

// Each case builds one engine path and sets both modes with chmod after creation, so the umask
// cannot change them. The expected error names the path as passed, followed by the case's reason.
TEST(EngineLocator, RefusesWhatShouldNotRunAtLogin) {
  struct Case {
    const char* name;
    unsigned file_mode;  // 0: a folder instead of a file
    unsigned folder_mode;
    const char* reason;
  };
  const Case cases[] = {
      {"folder", 0, 0755, "not a regular file"},
      {"not executable", 0644, 0755, "not executable"},
      {"group-writable file", 0775, 0755, "writable by group or others"},
      {"world-writable file", 0757, 0755, "writable by group or others"},
      {"world-writable folder", 0755, 0777, "its folder is writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const auto folder = dir.path() / "bin";
    const auto engine = folder / "pelorin";
    // A zero file mode means "create a directory at the engine path". That directory still gets
    // 0755, so only the regular-file check can trip.
    if (c.file_mode == 0)
      std::filesystem::create_directories(engine);
    else
      write_file(engine, "#!/bin/sh\n", c.file_mode);
    ::chmod(engine.c_str(), c.file_mode ? c.file_mode : 0755);
    ::chmod(folder.c_str(), c.folder_mode);
    const auto lookup = find_engine({engine});
    EXPECT_TRUE(lookup.executable.empty());
    EXPECT_EQ(lookup.error, "Refusing to install " + engine.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace pelorin::desktop
