/*
 * Holds registered connection entries in 16 mutex-guarded stripes chosen by hashing the entry's
 * address; add and remove lock one stripe, and sweep locks each in turn. Deadlines are stored as
 * steady-clock tick counts, so a sweep compares them with one integer load.
 */
#include "server/connection_deadlines.h"

#include <sys/socket.h>

#include <functional>

namespace pelorin::server {

ConnectionDeadlines::Stripe& ConnectionDeadlines::stripe_of(const Entry& entry) {
  return stripes_[std::hash<const Entry*>{}(&entry) % stripes_.size()];
}

void ConnectionDeadlines::add(Entry& entry) {
  auto& stripe = stripe_of(entry);
  std::lock_guard lock(stripe.mutex);
  stripe.entries.insert(&entry);
}

void ConnectionDeadlines::remove(Entry& entry) {
  auto& stripe = stripe_of(entry);
  std::lock_guard lock(stripe.mutex);
  stripe.entries.erase(&entry);
}

std::size_t ConnectionDeadlines::sweep(Clock::time_point now) {
  const auto now_count = now.time_since_epoch().count();
  std::size_t expired = 0;
  for (auto& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    for (Entry* entry : stripe.entries) {
      if (entry->expired_.load(std::memory_order_relaxed)) continue;
      // A deadline equal to now has not passed yet; kNever is the largest count, so such an entry
      // is never shut down.
      if (entry->deadline_.load(std::memory_order_relaxed) >= now_count) continue;
      entry->expired_.store(true, std::memory_order_release);
      // The lock keeps the entry's owner from closing the descriptor meanwhile.
      ::shutdown(entry->fd_, SHUT_RDWR);
      ++expired;
    }
  }
  return expired;
}

}  // namespace pelorin::server
