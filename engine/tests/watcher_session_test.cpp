#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/watch_session.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

constexpr auto kDeadline = 10s;

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

bool is_hl7(const fs::path& path) {
  return path.extension() == ".hl7";
}

// Stands in for the real file handling: records what each hand-over saw, then moves the file
// into "done" unless told to leave it; can hold tasks to observe them in flight.
class Recorder {
 public:
  explicit Recorder(fs::path done) : done_(std::move(done)) { fs::create_directories(done_); }

  WatchSession::Process process() {
    return [this](const fs::path& path) {
      std::unique_lock lock(mutex_);
      seen_[path.filename().string()].push_back(read_file(path));
      ++running_;
      max_running_ = std::max(max_running_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      --running_;
      bool leave = leave_.count(path.filename().string()) > 0;
      leave_.erase(path.filename().string());
      lock.unlock();
      if (!leave) fs::rename(path, done_ / path.filename());
      lock.lock();
      ++finished_;
      changed_.notify_all();
    };
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  // The next hand-over of `name` leaves the file where it is (as a failed move would).
  void leave_once(const std::string& name) {
    std::lock_guard lock(mutex_);
    leave_.insert(name);
  }

  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, done);
  }
  bool wait_finished(int n) {
    return wait([&] { return finished_ >= n; });
  }
  bool wait_running(int n) {
    return wait([&] { return running_ >= n; });
  }
  std::vector<std::string> seen(const std::string& name) {
    std::lock_guard lock(mutex_);
    return seen_[name];
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  int max_running() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  fs::path done_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::set<std::string> leave_;
  bool hold_ = false;
  int running_ = 0;
  int max_running_ = 0;
  int finished_ = 0;
};

class WatchSessionTest : public ::testing::Test {
 protected:
  WatchSessionTest() : inbox_(tmp_ / "inbox"), recorder_(tmp_ / "done") {
    fs::create_directories(inbox_ / "processed");
  }
  ~WatchSessionTest() override {
    recorder_.hold(false);
    session_.reset();
  }

  std::future<void> start(std::size_t max_files_at_once = 1) {
    WatchSession::Options options;
    options.inbox = inbox_;
    options.max_files_at_once = max_files_at_once;
    session_ = std::make_unique<WatchSession>(options, is_hl7, recorder_.process());
    return session_->start(shutdown_.signal());
  }

  // Drops a marker and waits until it has been handled. With one file at a time, everything
  // the watcher heard of before the marker has been handled by then.
  void sync() {
    auto name = "marker" + std::to_string(++markers_) + ".hl7";
    write_file(inbox_ / name, "marker");
    ASSERT_TRUE(recorder_.wait([&] { return fs::exists(tmp_ / "done" / name); })) << name;
  }

  TempDir tmp_;
  fs::path inbox_;
  Recorder recorder_;
  ShutdownSender shutdown_;
  std::unique_ptr<WatchSession> session_;
  int markers_ = 0;
};

TEST_F(WatchSessionTest, FilesPresentAtStartAreTakenButSubFoldersAndOtherNamesAreNot) {
  write_file(inbox_ / "waiting.hl7", "early");
  write_file(inbox_ / "note.txt", "not ours");
  write_file(inbox_ / "processed" / "old.hl7", "handled before");
  auto finished = start();
  write_file(inbox_ / "processed" / "later.hl7", "inside processed");
  write_file(inbox_ / "b.hl7", "dropped");
  sync();
  EXPECT_EQ(recorder_.seen("waiting.hl7"), std::vector<std::string>{"early"});
  EXPECT_EQ(recorder_.seen("b.hl7"), std::vector<std::string>{"dropped"});
  EXPECT_TRUE(recorder_.seen("old.hl7").empty());
  EXPECT_TRUE(recorder_.seen("later.hl7").empty());
  EXPECT_TRUE(fs::exists(inbox_ / "note.txt"));
}

TEST_F(WatchSessionTest, FileWrittenInSeveralSittingsIsTakenOnceWhole) {
  auto finished = start();
  std::string whole;
  for (int i = 0; i < 6; ++i) {
    // Each sitting opens, appends and closes: every close is reported.
    std::ofstream(inbox_ / "slow.hl7", std::ios::binary | std::ios::app) << "part" << i << '\n';
    whole += "part" + std::to_string(i) + "\n";
    std::this_thread::sleep_for(60ms);  // the writer's own pace
  }
  sync();
  EXPECT_EQ(recorder_.seen("slow.hl7"), std::vector<std::string>{whole});
}

TEST_F(WatchSessionTest, FileStillGrowingAtStartIsTakenOnceItHoldsStill) {
  // The writer holds the file open across the start, so only the scan and the settle check
  // can tell that it is not finished yet.
  std::ofstream out(inbox_ / "growing.hl7", std::ios::binary);
  out << "part0\n" << std::flush;
  auto finished = start();
  std::string whole = "part0\n";
  for (int i = 1; i < 8; ++i) {
    std::this_thread::sleep_for(50ms);  // the writer's own pace, well inside the settle time
    out << "part" << i << '\n' << std::flush;
    whole += "part" + std::to_string(i) + "\n";
  }
  out.close();
  sync();
  EXPECT_EQ(recorder_.seen("growing.hl7"), std::vector<std::string>{whole});
}

TEST_F(WatchSessionTest, FileLeftBehindIsNotTakenAgainUntilItChanges) {
  recorder_.leave_once("stuck.hl7");
  auto finished = start();
  write_file(inbox_ / "stuck.hl7", "v1");
  sync();
  ASSERT_TRUE(fs::exists(inbox_ / "stuck.hl7"));
  // Opening for writing and closing without a change is reported, but the file is as it was.
  ::close(::open((inbox_ / "stuck.hl7").c_str(), O_WRONLY));
  sync();
  EXPECT_EQ(recorder_.seen("stuck.hl7"), std::vector<std::string>{"v1"});
  // A real change makes it a new file.
  write_file(inbox_ / "stuck.hl7", "v2");
  sync();
  EXPECT_EQ(recorder_.seen("stuck.hl7"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(fs::exists(inbox_ / "stuck.hl7"));
}

TEST_F(WatchSessionTest, PathIsNotTakenTwiceWhileInFlightAndANewFileThereIsTakenAfter) {
  recorder_.hold(true);
  recorder_.leave_once("a.hl7");  // as when the file was replaced under the reader's feet
  auto finished = start();
  write_file(inbox_ / "a.hl7", "v1");
  ASSERT_TRUE(recorder_.wait_running(1));
  write_file(tmp_ / "a.hl7", "v2");
  fs::rename(tmp_ / "a.hl7", inbox_ / "a.hl7");
  recorder_.hold(false);
  sync();
  EXPECT_EQ(recorder_.seen("a.hl7"), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(WatchSessionTest, AtMostTheCapRunAtOnce) {
  recorder_.hold(true);
  auto finished = start(2);
  for (int i = 0; i < 6; ++i) write_file(inbox_ / (std::to_string(i) + ".hl7"), "x");
  ASSERT_TRUE(recorder_.wait_running(2));
  recorder_.hold(false);
  ASSERT_TRUE(recorder_.wait_finished(6));
  EXPECT_EQ(recorder_.max_running(), 2);
}

TEST_F(WatchSessionTest, ShutdownStopsWatchingAndLetsRunningTasksEnd) {
  pelorin::testing::LogCapture logs;
  recorder_.hold(true);
  auto finished = start();
  write_file(inbox_ / "a.hl7", "in flight");
  ASSERT_TRUE(recorder_.wait_running(1));
  shutdown_.fire();
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout)
      << "the task in flight must end before the watcher reports it has stopped";
  recorder_.hold(false);
  ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
  finished.get();
  EXPECT_TRUE(fs::exists(tmp_ / "done" / "a.hl7"));
  EXPECT_TRUE(logs.contains({"Stopped watching directory: " + inbox_.string()}));

  // Nothing watches any more: a dropped file stays untouched.
  write_file(inbox_ / "late.hl7", "after shutdown");
  std::this_thread::sleep_for(700ms);  // longer than debounce and settle together
  EXPECT_EQ(recorder_.finished(), 1);
  EXPECT_TRUE(fs::exists(inbox_ / "late.hl7"));
}

TEST_F(WatchSessionTest, StartFailsWhenTheInboxCannotBeWatched) {
  WatchSession::Options options;
  options.inbox = tmp_ / "missing";
  WatchSession session(options, is_hl7, recorder_.process());
  EXPECT_THROW(session.start(shutdown_.signal()), Error);
}

}  // namespace
}  // namespace pelorin::watcher
