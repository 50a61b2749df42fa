#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace pelorin::server {

// Deadlines of open connections, enforced from outside the connections' own tasks: a sweep
// shuts down (both ways) each socket whose deadline has passed, which ends the read or write
// that its connection waits in. One periodic sweep costs far less than a timer per read, and
// the connections need no strand to guard their sockets against a timer's handler.
//
// A connection leaves before its socket is closed, so a sweep never touches a descriptor that
// has been reused.
class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry {
   public:
    explicit Entry(int fd) : fd_(fd) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void expire_at(Clock::time_point deadline) {
      deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void never_expire() { deadline_.store(kNever, std::memory_order_relaxed); }
    // True once a sweep has shut the socket down because the deadline passed.
    bool expired() const { return expired_.load(std::memory_order_acquire); }

   private:
    friend class ConnectionDeadlines;
    static constexpr Clock::rep kNever = Clock::duration::max().count();
    const int fd_;
    std::atomic<Clock::rep> deadline_{kNever};
    std::atomic<bool> expired_{false};
  };

  void add(Entry& entry);
  void remove(Entry& entry);

  // Shuts down the socket of every entry whose deadline is before `now`; returns how many.
  std::size_t sweep(Clock::time_point now);

 private:
  // Striped, so that connections coming and going on many threads seldom meet on one lock.
  struct Stripe {
    std::mutex mutex;
    std::unordered_set<Entry*> entries;
  };
  Stripe& stripe_of(const Entry& entry);
  std::array<Stripe, 16> stripes_;
};

}  // namespace pelorin::server
