/*
 * Holds changed paths in first-seen order, with an index from native path to position. Each path
 * is released once `period_` passes without a new change to it; a rescan follows the same rule.
 */
#include "watcher/debouncer.h"

#include <algorithm>

namespace pelorin::watcher {

void Debouncer::add(const std::filesystem::path& path, Clock::time_point now) {
  auto [it, inserted] = index_.try_emplace(path.native(), pending_.size());
  if (inserted) {
    pending_.push_back({path, now});
  } else {
    // A repeated change only pushes the due time back; the path keeps its place.
    pending_[it->second].last_change = now;
  }
}

void Debouncer::add_rescan(Clock::time_point now) {
  rescan_ = now;
}

std::optional<Debouncer::Clock::time_point> Debouncer::next_due() const {
  std::optional<Clock::time_point> earliest;
  if (rescan_) earliest = *rescan_ + period_;
  for (const auto& p : pending_) {
    auto due = p.last_change + period_;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

std::optional<ChangeBatch> Debouncer::take_due(Clock::time_point now) {
  ChangeBatch batch;
  if (rescan_ && *rescan_ + period_ <= now) {
    batch.rescan = true;
    rescan_.reset();
  }
  // Stable, so both groups keep their order: with period 100 ms, a change at t=0 is due at
  // take_due(t=100).
  auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.last_change + period_ > now;
  });
  if (keep == pending_.end() && !batch.rescan) return std::nullopt;
  for (auto it = keep; it != pending_.end(); ++it) batch.paths.push_back(std::move(it->path));
  pending_.erase(keep, pending_.end());
  // The erase shifted positions, so the index is rebuilt from the kept entries.
  index_.clear();
  for (std::size_t i = 0; i < pending_.size(); ++i) index_.emplace(pending_[i].path.native(), i);
  return batch;
}

}  // namespace pelorin::watcher
