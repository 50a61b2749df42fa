/*
 * Chooses the backend when the program is built: the inotify one on Linux; on any other platform
 * the call throws pelorin::Error.
 */
#include "watcher/directory_watcher.h"

#if defined(__linux__)
#include "watcher/inotify_directory_watcher.h"
#endif

namespace pelorin::watcher {

std::unique_ptr<DirectoryWatcher> make_directory_watcher(std::chrono::milliseconds debounce,
                                                         DirectoryWatcher::Handler handler) {
#if defined(__linux__)
  return std::make_unique<InotifyDirectoryWatcher>(debounce, std::move(handler));
#else
  (void)debounce;
  (void)handler;
  // The casts above only silence unused-parameter warnings on this branch.
  throw Error("Watching directories is not supported on this platform");
#endif
}

}  // namespace pelorin::watcher
