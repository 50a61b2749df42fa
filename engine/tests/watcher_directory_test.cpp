/*
 * Tests the watcher parts. Debouncer is driven with made-up time points, BoundedChannel with real
 * threads, and the platform DirectoryWatcher with real temporary directories. The directory tests
 * gather delivered batches and errors in a Collector and wait on it with a fixed deadline. Many
 * write a marker file last and wait until it is reported, then check the counts of earlier paths,
 * which catches both missing and repeated reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "watcher/bounded_channel.h"
#include "watcher/debouncer.h"
#include "watcher/directory_watcher.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// An upper bound for each wait. It only matters on failure, because every wait ends as soon as its
// condition holds.
constexpr auto kDeadline = 10s;

// Opening truncates, so each call rewrites the whole file, which is closed when `out` goes away.
void write_file(const fs::path& path, std::string_view content = "x") {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// --- Debouncer (synthetic time) -----------------------------------------------------------

TEST(DebouncerTest, DeliversEachPathOnceItHasBeenQuietForOnePeriod) {
  using T = Debouncer::Clock::time_point;
  const T t0{};
  Debouncer d(200ms);
  EXPECT_FALSE(d.next_due());
  EXPECT_FALSE(d.take_due(t0));

  d.add("in/a.hl7", t0);
  d.add("in/b.hl7", t0 + 10ms);
  d.add("in/a.hl7", t0 + 20ms);  // a changes again: its wait starts over
  // b, added at 10 ms, is due at 210 ms. a restarted at 20 ms, so it is due at 220 ms and b is
  // delivered first.
  EXPECT_EQ(d.next_due(), t0 + 210ms);
  EXPECT_FALSE(d.take_due(t0 + 209ms));

  auto first = d.take_due(t0 + 210ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->paths, std::vector<fs::path>{"in/b.hl7"});
  EXPECT_FALSE(first->rescan);
  // Only a remains, due at 20 + 200 = 220 ms.
  EXPECT_EQ(d.next_due(), t0 + 220ms);

  d.add("in/c.hl7", t0 + 215ms);
  // c, added at 215 ms, is due at 415 ms, so by 500 ms both a and c are due.
  auto second = d.take_due(t0 + 500ms);
  ASSERT_TRUE(second);
  // Several due together come in the order they were first seen.
  EXPECT_EQ(second->paths, (std::vector<fs::path>{"in/a.hl7", "in/c.hl7"}));
  EXPECT_FALSE(d.next_due());
  EXPECT_FALSE(d.take_due(t0 + 10s));
}

TEST(DebouncerTest, RescanIsDebouncedAndCarriesDuePaths) {
  using T = Debouncer::Clock::time_point;
  const T t0{};
  Debouncer d(200ms);
  d.add("in/a.hl7", t0);
  d.add_rescan(t0 + 100ms);
  d.add("in/b.hl7", t0 + 250ms);

  // At 200 ms only a (added at 0) is due. The rescan is due at 300 ms and b at 450 ms.
  auto first = d.take_due(t0 + 200ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->rescan);
  EXPECT_EQ(first->paths, std::vector<fs::path>{"in/a.hl7"});

  auto second = d.take_due(t0 + 300ms);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->rescan);
  EXPECT_TRUE(second->paths.empty());
  // b, added at 250 ms, stays pending after the rescan batch, due at 250 + 200 = 450 ms.
  EXPECT_EQ(d.next_due(), t0 + 450ms);
}

// --- BoundedChannel -----------------------------------------------------------------------

TEST(BoundedChannelTest, SenderWaitsWhileFullAndCloseReleasesIt) {
  using Clock = BoundedChannel<int>::Clock;
  BoundedChannel<int> channel(2);
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));

  std::atomic<int> result = -1;
  std::thread sender([&] { result = channel.send(3) ? 1 : 0; });
  // The pause gives the sender time to block. The check only shows that its send has not returned
  // yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result, -1) << "a send into a full channel must wait";
  auto deadline = Clock::now() + kDeadline;
  EXPECT_EQ(channel.receive_until(deadline), 1);  // makes room
  sender.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(channel.receive_until(deadline), 2);
  EXPECT_EQ(channel.receive_until(deadline), 3);

  // Full again; a waiting sender is released by close and its item dropped.
  EXPECT_TRUE(channel.send(4));
  EXPECT_TRUE(channel.send(5));
  std::thread blocked([&] { result = channel.send(6) ? 1 : 0; });
  // Close releases the blocked send with false. As the checks below expect, the items 4 and 5 sent
  // before it are not received afterwards.
  channel.close();
  blocked.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.receive_until(deadline));
  EXPECT_FALSE(channel.send(7));
}

TEST(BoundedChannelTest, ReceiveEndsAtDeadlineOrWake) {
  BoundedChannel<int> channel(1);
  auto start = BoundedChannel<int>::Clock::now();
  EXPECT_FALSE(channel.receive_until(start + 20ms));
  EXPECT_GE(BoundedChannel<int>::Clock::now() - start, 20ms);

  // wake() from another thread ends the receive early with no item, long before kDeadline.
  std::thread waker([&] { channel.wake(); });
  EXPECT_FALSE(channel.receive_until(BoundedChannel<int>::Clock::now() + kDeadline));
  waker.join();
}

// --- The platform backend on real directories ---------------------------------------------

// Gathers what a watcher delivers, for waiting on with a deadline.
class Collector {
 public:
  struct State {
    std::vector<ChangeBatch> batches;
    std::vector<std::string> errors;

    int count(const fs::path& path) const {
      int n = 0;
      for (const auto& b : batches) {
        n += static_cast<int>(std::count(b.paths.begin(), b.paths.end(), path));
      }
      return n;
    }
    bool any_rescan() const {
      return std::any_of(batches.begin(), batches.end(), [](auto& b) { return b.rescan; });
    }
  };

  DirectoryWatcher::Handler handler() {
    // The handler runs on the watcher's notification thread. Each event is stored under mutex_ and
    // every waiter is woken.
    return [this](WatchEvent event) {
      std::unique_lock lock(mutex_);
      if (auto* batch = std::get_if<ChangeBatch>(&event)) {
        state_.batches.push_back(std::move(*batch));
      } else {
        state_.errors.push_back(std::get<Error>(event).what());
      }
      changed_.notify_all();
      // A test may hold the notification thread here.
      changed_.wait(lock, [&] { return !hold_; });
    };
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }

  bool wait(const std::function<bool(const State&)>& done) {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked on every notification, so a wait ends as soon as the state
    // satisfies it or after kDeadline.
    return changed_.wait_for(lock, kDeadline, [&] { return done(state_); });
  }
  bool wait_for_path(const fs::path& path) {
    return wait([&](const State& s) { return s.count(path) > 0; });
  }
  // Returns a copy, so tests can inspect it without holding the lock.
  State state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
  bool hold_ = false;
};

class DirectoryWatcherTest : public ::testing::Test {
 protected:
  // dir_ is built from tmp_, which works because tmp_ is declared, and so constructed, first.
  DirectoryWatcherTest() : dir_(tmp_ / "inbox") {
    fs::create_directories(dir_ / "sub");
    fs::create_directories(tmp_ / "outside");
  }

  // The watcher is returned to the test body and destroyed before the fixture, so the handler's
  // pointer to collector_ stays valid while it can still be called.
  std::unique_ptr<DirectoryWatcher> start(std::chrono::milliseconds debounce = 50ms) {
    auto watcher = make_directory_watcher(debounce, collector_.handler());
    watcher->watch(dir_);
    return watcher;
  }

  TempDir tmp_;
  fs::path dir_;
  Collector collector_;
};

TEST_F(DirectoryWatcherTest, ReportsFilesWrittenOrMovedInButNotSubFoldersOrMovesOut) {
  auto watcher = start();
  write_file(dir_ / "sub" / "deep.hl7");
  write_file(tmp_ / "outside" / "dropped.hl7");
  write_file(dir_ / "a.hl7.tmp");
  // A rename from outside and a rename within the directory are both reported under the new name.
  // The .tmp name is written, and the checks below only count the final names.
  fs::rename(tmp_ / "outside" / "dropped.hl7", dir_ / "dropped.hl7");
  fs::rename(dir_ / "a.hl7.tmp", dir_ / "a.hl7");
  write_file(dir_ / "gone.hl7");
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "gone.hl7"));
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "dropped.hl7"));
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "a.hl7"));

  // Moving a file out of the directory (as the inbox watcher does with its own files) and
  // deleting one are not reported; the marker written afterwards is.
  fs::rename(dir_ / "a.hl7", dir_ / "sub" / "a.hl7");
  fs::remove(dir_ / "gone.hl7");
  write_file(dir_ / "marker");
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "marker"));

  auto state = collector_.state();
  // Subfolders are not watched, so neither the file written there nor the file moved there shows
  // up.
  EXPECT_EQ(state.count(dir_ / "sub" / "deep.hl7"), 0);
  EXPECT_EQ(state.count(dir_ / "sub" / "a.hl7"), 0);
  EXPECT_EQ(state.count(dir_ / "a.hl7"), 1);
  EXPECT_EQ(state.count(dir_ / "gone.hl7"), 1);
  EXPECT_EQ(state.count(dir_ / "dropped.hl7"), 1);
  EXPECT_FALSE(state.any_rescan());
  EXPECT_TRUE(state.errors.empty());
}

TEST_F(DirectoryWatcherTest, FileStillOpenForWritingIsReportedOnlyOnceClosed) {
  auto watcher = start();
  {
    std::ofstream out(dir_ / "slow.hl7", std::ios::binary);
    for (int i = 0; i < 4; ++i) {
      out << "chunk" << i << '\n' << std::flush;
      std::this_thread::sleep_for(100ms);  // the slow writer's own pace, longer than the debounce
    }
    // While the stream is still open, nothing is reported, although each pause is longer than the
    // 50 ms debounce.
    EXPECT_EQ(collector_.state().count(dir_ / "slow.hl7"), 0);
  }
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "slow.hl7"));
  write_file(dir_ / "marker");
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "marker"));
  EXPECT_EQ(collector_.state().count(dir_ / "slow.hl7"), 1);
}

TEST_F(DirectoryWatcherTest, QuickRewritesOfOneFileComeAsOneReport) {
  // A long debounce so that the rewrites, done back to back, surely fall within one period.
  auto watcher = start(500ms);
  // Each pass rewrites the file with one more byte, so every write is a real change.
  for (int i = 0; i < 5; ++i) write_file(dir_ / "a.hl7", std::string(i + 1, 'x'));
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "a.hl7"));
  write_file(dir_ / "marker");
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "marker"));
  EXPECT_EQ(collector_.state().count(dir_ / "a.hl7"), 1);
}

TEST_F(DirectoryWatcherTest, OverflowOfTheEventQueueAsksForARescan) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  // Skipped when the limit cannot be read or is so large that writing limit + 11 files would take
  // too long.
  if (!(limit_file >> limit) || limit > 50000) GTEST_SKIP() << "event queue limit " << limit;

  // With a 1 ms debounce, "first" is delivered at once, and the handler then keeps the
  // notification thread.
  auto watcher = start(1ms);
  collector_.hold(true);
  write_file(dir_ / "first");
  ASSERT_TRUE(collector_.wait_for_path(dir_ / "first"));
  // The notification thread is held in the handler, so the kernel's queue fills and overflows.
  for (long i = 0; i <= limit + 10; ++i) write_file(dir_ / std::to_string(i), "");
  collector_.hold(false);
  ASSERT_TRUE(collector_.wait([](const Collector::State& s) { return s.any_rescan(); }));
}

TEST_F(DirectoryWatcherTest, RemovedDirectoryIsReportedAsAnError) {
  auto watcher = start();
  fs::remove_all(dir_);
  ASSERT_TRUE(collector_.wait([](const Collector::State& s) { return !s.errors.empty(); }));
  auto errors = collector_.state().errors;
  // Only the first error is checked, and it must be exactly this text.
  EXPECT_EQ(errors.front(),
            "Stopped watching " + dir_.string() + ": the directory was removed or unmounted");
}

TEST_F(DirectoryWatcherTest, WatchingAMissingDirectoryFails) {
  auto watcher = make_directory_watcher(50ms, collector_.handler());
  try {
    watcher->watch(tmp_ / "missing");
    FAIL() << "watch() must throw";
  } catch (const Error& e) {
    // The message ends in the system's text for ENOENT.
    EXPECT_EQ(std::string(e.what()),
              "Failed to watch " + (tmp_ / "missing").string() + ": No such file or directory");
  }
}

TEST_F(DirectoryWatcherTest, UnwatchedDirectoryIsNoLongerReported) {
  auto watcher = start();
  auto other = tmp_ / "outside";
  watcher->watch(other);
  // Only dir_ is unwatched. The marker in `other` shows events still flow, so the missing report
  // of ignored.hl7 means something.
  watcher->unwatch(dir_);
  write_file(dir_ / "ignored.hl7");
  write_file(other / "marker");
  ASSERT_TRUE(collector_.wait_for_path(other / "marker"));
  EXPECT_EQ(collector_.state().count(dir_ / "ignored.hl7"), 0);
  EXPECT_TRUE(collector_.state().errors.empty());
}

}  // namespace
}  // namespace pelorin::watcher
