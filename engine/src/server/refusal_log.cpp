/*
 * Throttles refusal log lines per address. refused() counts each refusal into its address's entry
 * and writes that entry's line as soon as one is due, while flush() writes the lines that have
 * become due and forgets entries quiet for an interval. A single mutex guards the map and the
 * overflow entry; due lines are moved out under it.
 */
#include "server/refusal_log.h"

#include <utility>
#include <vector>

namespace pelorin::server {

RefusalLog::RefusalLog(Writer write, std::chrono::milliseconds interval, std::size_t max_addresses)
    : write_(std::move(write)), interval_(interval), max_addresses_(max_addresses) {}

bool RefusalLog::take_due(Entry& entry, Clock::time_point now, Line& due) const {
  // A new entry's last_line is time_point::min(), so its first refusal is due at once. With a 1 s
  // interval and a line at t=0, a refusal at 0.4 s only counts, and one at 1.0 s writes a line
  // with count 2.
  if (entry.pending.count == 0 || now < entry.last_line + interval_) return false;
  due = std::exchange(entry.pending, Line{});
  entry.last_line = now;
  return true;
}

void RefusalLog::refused(const std::string& address, std::string remote_addr, std::size_t bound,
                         Clock::time_point now) {
  Line due;
  {
    std::lock_guard lock(mutex_);
    // Addresses that are unknown once the map holds max_addresses_ entries all share others_, so
    // the map never grows past that count.
    Entry* entry = &others_;
    if (auto found = entries_.find(address); found != entries_.end()) {
      entry = &found->second;
    } else if (entries_.size() < max_addresses_) {
      entry = &entries_.try_emplace(address).first->second;
    }
    entry->pending.remote_addr = std::move(remote_addr);
    entry->pending.bound = bound;
    ++entry->pending.count;
    if (!take_due(*entry, now, due)) return;
  }
  write_(due);
}

void RefusalLog::flush(Clock::time_point now) {
  std::vector<Line> due;
  {
    std::lock_guard lock(mutex_);
    Line line;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto& entry = it->second;
      if (take_due(entry, now, line)) {
        due.push_back(std::move(line));
      } else if (entry.pending.count == 0 && now >= entry.last_line + interval_) {
        // Quiet for an interval: its next refusal is written at once anyway.
        it = entries_.erase(it);
        continue;
      }
      ++it;
    }
    // others_ is never erased; it yields a line only when it has refusals counted.
    if (take_due(others_, now, line)) due.push_back(std::move(line));
  }
  for (const auto& line : due) write_(line);
}

std::size_t RefusalLog::addresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelorin::server
