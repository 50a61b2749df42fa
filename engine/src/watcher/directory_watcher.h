#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "watcher/change_batch.h"

namespace pelorin::watcher {

// The platform's directory-change facility, behind one small interface so that each
// operating system can bring its own backend (inotify on Linux; FSEvents would sit beside it).
//
// A backend watches directories without their sub-folders, reports the paths of entries that
// were completely written or moved in, debounces them (a path is delivered once it has seen
// no change for one debounce period) and calls the handler on a notification thread of its
// own. The handler may block; the backend then queues changes in the platform's own buffers,
// and if those overflow it delivers a batch with `rescan` set.
class DirectoryWatcher {
 public:
  using Handler = std::function<void(WatchEvent event)>;

  virtual ~DirectoryWatcher() = default;

  // Starts watching `directory` (not recursively). Throws pelorin::Error when it cannot.
  virtual void watch(const std::filesystem::path& directory) = 0;
  // Stops watching `directory`; nothing happens when it was not watched.
  virtual void unwatch(const std::filesystem::path& directory) = 0;

 protected:
  DirectoryWatcher() = default;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;
};

// The backend of this platform. Its destructor stops the notification thread, waiting for a
// handler call in progress, and calls the handler no more. Throws pelorin::Error when the
// platform facility cannot be set up.
std::unique_ptr<DirectoryWatcher> make_directory_watcher(std::chrono::milliseconds debounce,
                                                         DirectoryWatcher::Handler handler);

}  // namespace pelorin::watcher
