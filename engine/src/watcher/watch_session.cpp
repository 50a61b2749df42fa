#include "watcher/watch_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <system_error>

#include "common/log.h"
#include "common/log_text.h"
#include "watcher/directory_watcher.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;

}  // namespace

WatchSession::WatchSession(Options options, Filter filter, Process process)
    : options_(std::move(options)),
      filter_(std::move(filter)),
      process_(std::move(process)),
      channel_(options_.channel_capacity) {}

WatchSession::~WatchSession() {
  on_shutdown_.reset();
  stop();
  if (loop_.joinable()) loop_.join();
}

std::future<void> WatchSession::start(const ShutdownSignal& shutdown) {
  // The handler runs on the directory watcher's thread: it waits while the channel is full,
  // and once the channel is closed its batches are dropped.
  watcher_ = make_directory_watcher(options_.debounce, [this](WatchEvent event) {
    if (auto* batch = std::get_if<ChangeBatch>(&event)) {
      channel_.send(std::move(*batch));
    } else {
      auto& log = log::logger(log::Target::Watcher);
      const auto& error = std::get<Error>(event);
      log.error(log::with_cause(
          log::with_fields("Directory watcher error", {{"error", error.what()}}), log, error));
    }
  });
  watcher_->watch(options_.inbox);

  pool_ = std::make_unique<boost::asio::thread_pool>(options_.max_files_at_once);
  auto finished = finished_.get_future();
  loop_ = std::thread([this] { run(); });
  on_shutdown_ = shutdown.on_fire([this] { stop(); });
  return finished;
}

void WatchSession::stop() {
  stopping_ = true;
  channel_.close();
}

void WatchSession::run() {
  std::exception_ptr failure;
  try {
    // Watching began before this scan, so a file is either found here or reported later;
    // one found both ways is handled once.
    scan();
    for (;;) {
      auto deadline =
          settle_checks_.empty() ? Clock::now() + std::chrono::hours(1) : settle_checks_.front().at;
      auto batch = channel_.receive_until(deadline);
      if (channel_.closed()) break;
      take_completed();
      auto now = Clock::now();
      if (batch) {
        if (batch->rescan) {
          log::logger(log::Target::Watcher)
              .warn(log::with_fields("Directory events were lost; rescanning",
                                     {{"directory", options_.inbox.string()}}));
          scan();
        }
        for (const auto& path : batch->paths) {
          if (filter_(path)) note(path, now);
        }
      }
      settle(Clock::now());
      dispatch();
    }
  } catch (const std::exception& e) {
    log::logger(log::Target::Watcher).error("File watcher failed: {}", log::bounded(e.what()));
    failure = std::current_exception();
  }
  // Stop watching first, so the watcher's thread is never left waiting on the channel.
  stop();
  watcher_.reset();
  pool_->join();
  log::logger(log::Target::Watcher).info("Stopped watching directory: {}", options_.inbox.string());
  if (failure) {
    finished_.set_exception(failure);
  } else {
    finished_.set_value();
  }
}

void WatchSession::scan() {
  std::error_code ec;
  auto now = Clock::now();
  std::size_t found = 0;
  for (fs::directory_iterator it(options_.inbox, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (!filter_(path)) continue;
    note(path, now);
    ++found;
  }
  if (ec) {
    log::logger(log::Target::Watcher)
        .error(log::with_fields("Failed to scan the inbox",
                                {{"directory", options_.inbox.string()}, {"error", ec.message()}}));
  } else if (found > 0) {
    log::logger(log::Target::Watcher)
        .debug(log::with_fields("Inbox scanned", {{"directory", options_.inbox.string()},
                                                  {"files", std::to_string(found)}}));
  }
}

void WatchSession::schedule(Entry& entry, const std::string& key, FileStamp stamp,
                            Clock::time_point now) {
  entry.stamp = stamp;
  entry.state = State::Settling;
  entry.check_at = now + options_.settle;
  settle_checks_.push_back({entry.check_at, key});
}

void WatchSession::note(const fs::path& path, Clock::time_point now) {
  const auto& key = path.native();
  auto it = entries_.find(key);
  // A file being processed is looked at again when its task ends.
  if (it != entries_.end() && it->second.state == State::InFlight) return;

  auto stamp = stamp_of(path);
  if (!stamp) {
    // Gone already: moved away or removed (by us or by its sender); nothing to take.
    if (it != entries_.end()) entries_.erase(it);
    log::logger(log::Target::Watcher)
        .debug(
            log::with_fields("Skipping a file that is no longer there", {{"path", path.string()}}));
    return;
  }
  if (auto left = left_behind_.find(key); left != left_behind_.end()) {
    if (left->second == *stamp) return;
    left_behind_.erase(left);
  }
  if (it == entries_.end()) it = entries_.emplace(key, Entry{path, {}, {}, {}}).first;
  schedule(it->second, key, *stamp, now);
}

void WatchSession::settle(Clock::time_point now) {
  while (!settle_checks_.empty() && settle_checks_.front().at <= now) {
    auto check = std::move(settle_checks_.front());
    settle_checks_.pop_front();
    auto it = entries_.find(check.key);
    // Superseded checks: the entry changed again (a later check waits) or moved on.
    if (it == entries_.end()) continue;
    auto& entry = it->second;
    if (entry.state != State::Settling || entry.check_at != check.at) continue;

    auto stamp = stamp_of(entry.path);
    if (!stamp) {
      log::logger(log::Target::Watcher)
          .debug(log::with_fields("Skipping a file that is no longer there",
                                  {{"path", entry.path.string()}}));
      entries_.erase(it);
    } else if (*stamp == entry.stamp) {
      entry.state = State::Ready;
      ready_.push_back(check.key);
    } else {
      // Still being written: wait another interval.
      schedule(entry, check.key, *stamp, now);
    }
  }
}

void WatchSession::dispatch() {
  while (running_ < options_.max_files_at_once && !ready_.empty() && !stopping_) {
    auto key = std::move(ready_.front());
    ready_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != State::Ready) continue;
    auto& entry = it->second;
    // It may have waited a while for a slot; take it only if it is still as it settled.
    auto stamp = stamp_of(entry.path);
    if (!stamp) {
      entries_.erase(it);
      continue;
    }
    if (*stamp != entry.stamp) {
      schedule(entry, key, *stamp, Clock::now());
      continue;
    }
    entry.state = State::InFlight;
    ++running_;
    boost::asio::post(*pool_, [this, key, path = entry.path] {
      // A task that had not begun when the watching stopped leaves its file for the next start.
      if (!stopping_) {
        try {
          process_(path);
        } catch (const std::exception& e) {
          log::logger(log::Target::Watcher)
              .error("Failed to process {}: {}", log::bounded(path.string()),
                     log::bounded(e.what()));
        }
      }
      {
        std::lock_guard lock(completed_mutex_);
        completed_.push_back(key);
      }
      channel_.wake();
    });
  }
}

void WatchSession::take_completed() {
  std::vector<std::string> done;
  {
    std::lock_guard lock(completed_mutex_);
    done.swap(completed_);
  }
  auto now = Clock::now();
  for (const auto& key : done) {
    --running_;
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    auto& entry = it->second;
    auto stamp = stamp_of(entry.path);
    if (!stamp) {
      entries_.erase(it);  // moved away: done
    } else if (*stamp == entry.stamp) {
      // Still there as it was: its move failed (and was logged). Taking it again would
      // store it twice; a later change to it makes it new again.
      left_behind_[key] = *stamp;
      entries_.erase(it);
    } else {
      // A new file under the same name arrived while the old one was processed.
      schedule(entry, key, *stamp, now);
    }
  }
}

}  // namespace pelorin::watcher
