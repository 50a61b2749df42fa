#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/sections.h"
#include "queue/message_queue.h"
#include "support/temp_dir.h"

namespace pelorin::queue {
namespace {

using testing::TempDir;

config::RedbConfig redb(const std::filesystem::path& dir) {
  config::RedbConfig config;
  config.data_dir = dir;
  return config;
}
const MessageSource kPeer{SourceType::Tcp, "127.0.0.1:40000"};

// Reads one line from the pipe; false at its end.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// A process killed right after enqueue returned loses none of the records it acknowledged.
TEST(QueueDurabilityTest, AKilledProcessLosesNoAcknowledgedRecord) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    try {
      MessageQueue queue(redb(dir.path()), 10);
      for (int i = 0;; ++i) {
        auto id = queue.enqueue_text("MSH|^~\\&|crash|" + std::to_string(i), kPeer) + "\n";
        if (::write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(3);
      }
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  std::vector<std::string> acknowledged;
  std::string line;
  while (acknowledged.size() < 40 && read_line(fds[0], line)) acknowledged.push_back(line);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer died on its own";
  while (read_line(fds[0], line)) acknowledged.push_back(line);  // written before the kill
  ::close(fds[0]);
  ASSERT_GE(acknowledged.size(), 40u);

  MessageQueue queue(redb(dir.path()), 10);
  for (const auto& id : acknowledged) {
    auto r = queue.get(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->state, MessageState::Pending);
  }
  EXPECT_GE(queue.count(std::nullopt), acknowledged.size());
}

// Workers' writes leave their meta page to the next commit. A process killed among them keeps
// every record: each is Pending (its dequeue or failure undone, or returned from Processing
// on open) or holds the outcome that was reported, never Processing and never lost.
TEST(QueueDurabilityTest, AKilledWorkerLosesNothingAndLeavesNothingProcessing) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    try {
      MessageQueue queue(redb(dir.path()), 10);
      auto report = [&](const std::string& line) {
        auto text = line + "\n";
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          ::_exit(3);
      };
      for (int i = 0;; ++i) {
        for (int k = 0; k < 4; ++k) {
          report("E " + queue.enqueue_text("MSH|^~\\&|crash|" + std::to_string(i), kPeer));
        }
        std::vector<AttemptOutcome> outcomes;
        for (const auto& r : queue.dequeue_batch(3)) {
          outcomes.push_back(
              {r.id, outcomes.size() % 2 ? std::optional<std::string>("down") : std::nullopt});
        }
        auto results = queue.mark_outcomes(outcomes);
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
          if (results[k] == MarkResult::Applied) {
            report((outcomes[k].error ? "F " : "C ") + outcomes[k].id);
          }
        }
        queue.dequeue();  // left Processing
      }
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  std::map<std::string, char> reported;  // id -> last event
  std::string line;
  std::size_t marks = 0;
  while (marks < 30 && read_line(fds[0], line)) {
    reported[line.substr(2)] = line[0];
    if (line[0] != 'E') ++marks;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the worker died on its own";
  while (read_line(fds[0], line)) reported[line.substr(2)] = line[0];
  ::close(fds[0]);
  ASSERT_GE(marks, 30u);

  MessageQueue queue(redb(dir.path()), 10);
  EXPECT_EQ(queue.count(MessageState::Processing), 0u);
  for (const auto& [id, event] : reported) {
    auto r = queue.get(id);
    ASSERT_TRUE(r) << id;
    // A process kill loses nothing that was written; a machine crash could also undo the
    // last worker commit, which would leave the record Pending (or Processing, until reopened).
    auto expected = event == 'C'   ? MessageState::Completed
                    : event == 'F' ? MessageState::Retrying
                                   : MessageState::Pending;
    if (event == 'E') {
      EXPECT_TRUE(r->state == MessageState::Pending || r->state == MessageState::Completed ||
                  r->state == MessageState::Retrying)
          << id;
    } else {
      EXPECT_EQ(r->state, expected) << id;
    }
  }
  auto stats = queue.stats();
  EXPECT_EQ(stats.pending + stats.completed + stats.retrying, queue.count(std::nullopt));
}

// Two engines must never share one queue: while one process has it open, another's open is
// refused, and once that process is gone the queue opens again.
TEST(QueueDurabilityTest, AQueueOpenInAnotherProcessIsRefused) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      MessageQueue queue(redb(dir.path()), 10);
      if (::write(ready[1], "open\n", 5) != 5) ::_exit(3);
      ::pause();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  std::string line;
  ASSERT_TRUE(read_line(ready[0], line));
  ::close(ready[0]);

  std::string error;
  try {
    MessageQueue second(redb(dir.path()), 10);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(error.find("is in use by another Pelorin engine"), std::string::npos) << error;

  MessageQueue after(redb(dir.path()), 10);
  EXPECT_EQ(after.count(std::nullopt), 0u);
}

// When the file cannot grow (a full disk; here a file size limit), enqueue fails with a clear
// error and everything stored before stays readable, then and after a restart.
TEST(QueueDurabilityTest, AFullDiskFailsTheWriteAndKeepsWhatWasStored) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    int code = 10;
    std::string report;
    try {
      MessageQueue queue(redb(dir.path()), 10);
      for (int i = 0; i < 5; ++i) queue.enqueue_text("MSH|" + std::to_string(i), kPeer);
      ::signal(SIGXFSZ, SIG_IGN);
      auto size = std::filesystem::file_size(dir / "queue.redb");
      rlimit limit{size + 16384, size + 16384};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        queue.enqueue_text("MSH|" + std::string(1 << 20, 'x'), kPeer);
        code = 11;  // accepted what could not be stored
      } catch (const std::exception& e) {
        report = e.what();
        code =
            queue.count(std::nullopt) == 5 && queue.list(std::nullopt, 10, 0).size() == 5 ? 0 : 12;
        queue.enqueue_text("MSH|small after the failure", kPeer);  // the queue stays usable
      }
    } catch (const std::exception& e) {
      report = std::string("unexpected: ") + e.what();
      code = 13;
    }
    report += "\n";
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string report;
  read_line(fds[0], report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_NE(report.find("Failed to commit queue transaction"), std::string::npos) << report;

  MessageQueue queue(redb(dir.path()), 10);
  EXPECT_EQ(queue.count(std::nullopt), 6u);
  for (const auto& r : queue.list(std::nullopt, 10, 0)) EXPECT_LT(r.content.size(), 100u);
}

}  // namespace
}  // namespace pelorin::queue
