#pragma once

#if defined(__linux__)

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "watcher/debouncer.h"
#include "watcher/directory_watcher.h"

namespace pelorin::watcher {

// Linux backend: one inotify instance read by a notification thread of its own. It listens
// for IN_CLOSE_WRITE (a file written and closed) and IN_MOVED_TO (an entry renamed into the
// directory), so a file is reported once its writer is done with it, and renames out of the
// directory (our own moves included) are not reported at all. IN_Q_OVERFLOW becomes a rescan.
class InotifyDirectoryWatcher final : public DirectoryWatcher {
 public:
  InotifyDirectoryWatcher(std::chrono::milliseconds debounce, Handler handler);
  ~InotifyDirectoryWatcher() override;

  void watch(const std::filesystem::path& directory) override;
  void unwatch(const std::filesystem::path& directory) override;

 private:
  void run();
  void handle_events(const char* buf, std::size_t len, Debouncer& debouncer);

  std::chrono::milliseconds debounce_;
  Handler handler_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;                                            // guards directories_
  std::unordered_map<int, std::filesystem::path> directories_;  // watch descriptor -> directory
  std::thread thread_;
};

}  // namespace pelorin::watcher

#endif
