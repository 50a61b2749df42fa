/*
 * Runs one inotify instance on a thread of its own: the thread polls the inotify descriptor and an
 * eventfd, feeds file events into a Debouncer, and calls the handler with each batch once it is
 * due, or with an Error when a watched directory goes away or reading fails. watch and unwatch run
 * on the caller's thread and share the descriptor-to-directory map with that thread under mutex_.
 * The destructor sets stopping_, writes the eventfd to wake poll, then joins the thread.
 */
#if defined(__linux__)

#include "watcher/inotify_directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace pelorin::watcher {
namespace {

// IN_ONLYDIR makes watch() fail on anything that is not a directory; IN_MOVE_SELF reports the
// watched directory itself being renamed.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

std::string os_error(int err) {
  return std::system_category().message(err);
}

}  // namespace

InotifyDirectoryWatcher::InotifyDirectoryWatcher(std::chrono::milliseconds debounce,
                                                 Handler handler)
    : debounce_(debounce), handler_(std::move(handler)) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw Error("Failed to create directory watcher: " + os_error(errno));
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    ::close(inotify_fd_);
    throw Error("Failed to create directory watcher: " + os_error(err));
  }
  // Started last, so both descriptors are valid by the time run begins.
  thread_ = std::thread([this] { run(); });
}

InotifyDirectoryWatcher::~InotifyDirectoryWatcher() {
  // Set before the write, so the thread sees it as soon as poll returns.
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(inotify_fd_);
}

void InotifyDirectoryWatcher::watch(const std::filesystem::path& directory) {
  // Held across the call so the notification thread cannot see an event of the new watch
  // before it knows the watch's directory.
  std::lock_guard lock(mutex_);
  int wd = inotify_add_watch(inotify_fd_, directory.c_str(), kWatchMask);
  if (wd < 0) {
    throw Error("Failed to watch " + directory.string() + ": " + os_error(errno));
  }
  directories_[wd] = directory;
}

void InotifyDirectoryWatcher::unwatch(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  for (auto it = directories_.begin(); it != directories_.end(); ++it) {
    if (it->second == directory) {
      inotify_rm_watch(inotify_fd_, it->first);
      directories_.erase(it);
      return;
    }
  }
}

void InotifyDirectoryWatcher::run() {
  Debouncer debouncer(debounce_);
  // Room for many events at once; aligned as the kernel's records are.
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};

  while (!stopping_) {
    int timeout_ms = -1;
    if (auto due = debouncer.next_due()) {
      auto wait = *due - Debouncer::Clock::now();
      // Rounded up, so a due batch is never polled for in a busy loop.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      // For example 0.3 ms left gives 1 ms; a due time already past gives 0, an immediate poll.
      timeout_ms = ms < 0 ? 0 : static_cast<int>(ms);
    }
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      handler_(Error("Directory watcher failed: " + os_error(errno)));
      return;
    }
    // Woken by the destructor: pending events and batches are dropped.
    if (stopping_) return;

    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        // The descriptor is non-blocking, so this drains every queued event and stops at EAGAIN
        // before any batch is taken.
        ssize_t len = ::read(inotify_fd_, buf, sizeof buf);
        if (len < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          handler_(Error("Directory watcher failed: " + os_error(errno)));
          return;
        }
        handle_events(buf, static_cast<std::size_t>(len), debouncer);
      }
    }

    auto now = Debouncer::Clock::now();
    while (auto batch = debouncer.take_due(now)) {
      // Checked before each call, so the destructor never waits for the remaining batches.
      if (stopping_) return;
      handler_(std::move(*batch));
    }
  }
}

void InotifyDirectoryWatcher::handle_events(const char* buf, std::size_t len,
                                            Debouncer& debouncer) {
  auto now = Debouncer::Clock::now();
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= len) {
    const auto* event = reinterpret_cast<const inotify_event*>(buf + offset);
    // Skips the header and the padded name; a record cut off at the end of the buffer ends the
    // loop.
    offset += sizeof(inotify_event) + event->len;

    if (event->mask & IN_Q_OVERFLOW) {
      debouncer.add_rescan(now);
      continue;
    }

    std::filesystem::path directory;
    {
      std::lock_guard lock(mutex_);
      auto it = directories_.find(event->wd);
      // Unknown: a watch removed by unwatch() whose last events are still arriving.
      if (it == directories_.end()) continue;
      directory = it->second;
      if (event->mask & IN_IGNORED) {
        directories_.erase(it);
      } else if (event->mask & IN_MOVE_SELF) {
        // Paths built from the old name would be wrong from now on.
        inotify_rm_watch(inotify_fd_, it->first);
        // The IN_IGNORED that follows this removal finds no entry and is skipped, so only one
        // error is reported for the move.
        directories_.erase(it);
      }
    }

    if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
      // Events about the watched directory itself carry no name and are not added.
      if (event->len > 0 && event->name[0] != '\0') debouncer.add(directory / event->name, now);
    } else if (event->mask & IN_MOVE_SELF) {
      handler_(Error("Watched directory was moved: " + directory.string()));
    } else if (event->mask & IN_IGNORED) {
      // The kernel dropped the watch: the directory was removed or its file system unmounted.
      handler_(Error("Stopped watching " + directory.string() +
                     ": the directory was removed or unmounted"));
    }
  }
}

}  // namespace pelorin::watcher

#endif
