#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/shutdown.h"
#include "watcher/bounded_channel.h"
#include "watcher/change_batch.h"
#include "watcher/inbox_file.h"

namespace boost::asio {
class thread_pool;
}

namespace pelorin::watcher {

class DirectoryWatcher;

// One run of watching an inbox: the directory watcher feeding a bounded channel of change
// batches, the watching loop on a thread of its own that decides which files are ready, and
// a small pool that processes them. What "processing" means (read, store, move) is the
// caller's; the session guarantees:
//  - a file is handed over only once its size and modification time have held still for
//    the settle interval (after its change was reported, or after it was found by a scan);
//  - a path is never handed over again while its processing runs, and a file that is still
//    there unchanged after its processing (it could not be moved) is not handed over again;
//  - files present at the start, and after lost events (overflow), are found by a scan;
//  - at most `max_files_at_once` files are processed at the same time.
class WatchSession {
 public:
  using Clock = std::chrono::steady_clock;
  using Filter = std::function<bool(const std::filesystem::path&)>;
  using Process = std::function<void(const std::filesystem::path&)>;

  struct Options {
    std::filesystem::path inbox;
    std::chrono::milliseconds debounce{200};
    std::chrono::milliseconds settle{250};
    std::size_t max_files_at_once = 4;
    std::size_t channel_capacity = 100;
  };

  // `filter` picks the paths to look at; `process` handles one file and must not throw.
  WatchSession(Options options, Filter filter, Process process);
  // Stops watching and waits until every file task has ended.
  ~WatchSession();
  WatchSession(const WatchSession&) = delete;
  WatchSession& operator=(const WatchSession&) = delete;

  // Sets up the directory watcher and watches the inbox (throws pelorin::Error when either
  // fails), then runs until `shutdown` fires. The future is ready once the watching has
  // stopped and every file task already started has run to its end.
  std::future<void> start(const ShutdownSignal& shutdown);

 private:
  enum class State { Settling, Ready, InFlight };
  struct Entry {
    std::filesystem::path path;
    FileStamp stamp;
    State state = State::Settling;
    Clock::time_point check_at;
  };
  struct SettleCheck {
    Clock::time_point at;
    std::string key;
  };

  void stop();
  void run();
  void scan();
  void note(const std::filesystem::path& path, Clock::time_point now);
  void settle(Clock::time_point now);
  void dispatch();
  void take_completed();
  void schedule(Entry& entry, const std::string& key, FileStamp stamp, Clock::time_point now);

  const Options options_;
  const Filter filter_;
  const Process process_;

  BoundedChannel<ChangeBatch> channel_;
  std::unique_ptr<DirectoryWatcher> watcher_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::atomic<bool> stopping_ = false;
  std::promise<void> finished_;
  ShutdownSubscription on_shutdown_;
  std::thread loop_;

  // Owned by the loop thread.
  std::unordered_map<std::string, Entry> entries_;          // by native path
  std::deque<SettleCheck> settle_checks_;                   // in time order: every wait is `settle`
  std::deque<std::string> ready_;                           // settled, waiting for a free slot
  std::unordered_map<std::string, FileStamp> left_behind_;  // handled but not moved away
  std::size_t running_ = 0;

  // Handed from file tasks to the loop.
  std::mutex completed_mutex_;
  std::vector<std::string> completed_;
};

}  // namespace pelorin::watcher
