// The helper-program runner: argv passed untouched, failures as one text, and a deadline that
// ends the whole process group.
#include "daemon/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace pelorin::desktop {
namespace {

TEST(ProcessRunner, PassesArgumentsWithoutAShell) {
  // Shell metacharacters reach printf as literal arguments, joined with | and not run.
  const auto result = run_process({"printf", "%s|%s", "a; touch /tmp/x", "$(id)"});
  ASSERT_TRUE(succeeded(result));
  EXPECT_EQ(std::get<ProcessOutput>(result).out, "a; touch /tmp/x|$(id)");
}

TEST(ProcessRunner, FailureTexts) {
  struct Case {
    const char* script;
    std::string expected;
  };
  // The stripped stderr is preferred over stdout when it has text. With neither, a fixed text is
  // used. A process killed by a signal reports exit code -1.
  const Case cases[] = {
      {"echo ' out ' ; echo ' err ' >&2; exit 3", "Command failed with exit code 3: err"},
      {"echo ' only out '; exit 4", "Command failed with exit code 4: only out"},
      {"exit 5", "Command failed with exit code 5: Failed to execute command with no output"},
      {"kill -9 $$", "Command failed with exit code -1: Failed to execute command with no output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(failure_of(run_process({"/bin/sh", "-c", c.script})), c.expected);
  }
  // A successful run yields an empty failure text.
  EXPECT_EQ(failure_of(run_process({"/bin/true"})), "");
}

TEST(ProcessRunner, HelpersInheritNoDescriptorButTheirStreams) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as libraries do
  ASSERT_GE(inheritable, 3);
  const auto fd = std::to_string(inheritable);
  // The child checks whether that descriptor number is open in its own /proc fd table. "free"
  // means it was not passed on.
  const auto result =
      run_process({"/bin/sh", "-c",
                   "if [ -e /proc/$$/fd/" + fd + " ]; then printf held; else printf free; fi"});
  ::close(inheritable);
  ASSERT_TRUE(succeeded(result)) << failure_of(result);
  EXPECT_EQ(std::get<ProcessOutput>(result).out, "free");
}

TEST(ProcessRunner, MissingProgramGivesTheSystemText) {
  const auto result = run_process({"pelorin-no-such-program"});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  // When the program cannot be started, the result is the system's error text instead of a
  // ProcessOutput.
  EXPECT_EQ(std::get<std::string>(result), "No such file or directory");
}

TEST(ProcessRunner, DeadlineKillsTheGroupIncludingChildren) {
  // The grandchild keeps the output pipe open; only killing the group ends the wait.
  const auto result = run_process({"/bin/sh", "-c", "sleep 600 & echo started; sleep 600"},
                                  std::chrono::milliseconds(300));
  ASSERT_TRUE(std::holds_alternative<ProcessOutput>(result));
  const auto& output = std::get<ProcessOutput>(result);
  // A timeout still yields ProcessOutput: timed_out is set, the exit code is -1, and the output
  // read so far is kept. The failure text adds a timed-out suffix.
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.exit_code, -1);
  EXPECT_EQ(command_failure(output),
            "Command failed with exit code -1: started (timed out and was killed)");
}

}  // namespace
}  // namespace pelorin::desktop
