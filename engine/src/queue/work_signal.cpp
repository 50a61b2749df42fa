/*
 * Wakes workers that wait for queue records, with all state guarded by one mutex. publish stores
 * each commit's hints and notifies just enough waiters. correct overwrites the hints unless a
 * commit was published after the reader's generation. wait blocks until records are eligible, the
 * earliest retry comes due, the deadline passes or shutdown fires; waiters_ counts the threads
 * inside it.
 */
#include "queue/work_signal.h"

#include <algorithm>

namespace pelorin::queue {

void WorkSignal::publish(const CommitHints& hints) {
  std::uint64_t wake = 0;
  bool wake_all = false;
  {
    std::lock_guard lock(mutex_);
    if (hints.eligible > eligible_) wake = hints.eligible - eligible_;
    if (hints.earliest_retry && (!earliest_retry_ || *hints.earliest_retry < *earliest_retry_)) {
      wake_all = true;
    }
    // When at least as many records became eligible as there are waiters, all are woken; e.g. 3
    // new records and 2 waiters wakes both.
    if (wake >= waiters_) wake_all = wake > 0 || wake_all;
    eligible_ = hints.eligible;
    earliest_retry_ = hints.earliest_retry;
    ++generation_;
  }
  if (wake_all) {
    changed_.notify_all();
  } else {
    for (std::uint64_t i = 0; i < wake; ++i) changed_.notify_one();
  }
}

std::uint64_t WorkSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WorkSignal::correct(const CommitHints& hints, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  eligible_ = hints.eligible;
  earliest_retry_ = hints.earliest_retry;
}

bool WorkSignal::wait(std::chrono::milliseconds max_wait, const ShutdownSignal& shutdown) {
  using std::chrono::steady_clock;
  // Declared before the lock: it is released only after the lock is.
  auto subscription = shutdown.on_fire([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto deadline = steady_clock::now() + max_wait;
  ++waiters_;
  struct Leave {
    std::size_t& waiters;
    ~Leave() { --waiters; }
  } leave{waiters_};
  for (;;) {
    if (shutdown.fired()) return false;
    if (eligible_ > 0) return true;
    auto now = now_utc();
    if (earliest_retry_ && *earliest_retry_ <= now) return true;
    auto steady_now = steady_clock::now();
    if (steady_now >= deadline) return false;
    auto wake_at = deadline;
    if (earliest_retry_) {
      // The retry time is on the UTC clock and the wait on the steady clock, so the remaining time
      // is converted and rounded up, never waking before the retry is due.
      auto until_due = std::chrono::ceil<steady_clock::duration>(*earliest_retry_ - now);
      wake_at = std::min(wake_at, steady_now + until_due);
    }
    changed_.wait_until(lock, wake_at);
  }
}

}  // namespace pelorin::queue
