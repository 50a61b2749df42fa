// The relaunch's process start: nothing of ours stays open in the new process.
#include "runtime/detached_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelorin::desktop {
namespace {

TEST(DetachedStart, TheNewProcessInheritsNoneOfOurDescriptors) {
  // A pipe open across exec, as a library's socket may be: while the long-running program held
  // its write end, the read end would see no end of file.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const auto started = start_detached({"/bin/sleep", "60"});
  ASSERT_TRUE(std::holds_alternative<pid_t>(started));
  const pid_t pid = std::get<pid_t>(started);
  ::close(ends[1]);

  pollfd reader{ends[0], POLLIN, 0};
  const int ready = ::poll(&reader, 1, 10000);
  char byte;
  const bool end_of_file = ready == 1 && ::read(ends[0], &byte, 1) == 0;
  ::close(ends[0]);
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(end_of_file);
}

TEST(DetachedStart, AProgramThatCannotStartGivesTheSystemText) {
  const auto started = start_detached({"/nonexistent/pelorin-desktop"});
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_EQ(std::get<std::string>(started), "No such file or directory");
}

}  // namespace
}  // namespace pelorin::desktop
