/*
 * Keeps the leases of taken records in a map keyed by id, under one mutex, together with counts of
 * unsettled leases per stored state and in total. Each change to a lease in the map goes through
 * count, removing it before and adding it after, so the counts follow the unsettled leases; a
 * settled lease stays in the map and blocks a new take, but drops out of the counts, ids and shown
 * state.
 */
#include "queue/leases.h"

namespace pelorin::queue {
namespace {

// Saturating subtraction: a stored count below the leased count gives 0 instead of wrapping.
std::uint64_t less(std::uint64_t value, std::uint64_t taken) {
  return value > taken ? value - taken : 0;
}

}  // namespace

void Leases::count(const Lease& lease, int by) {
  if (lease.settled) return;
  // A by of -1 wraps to the largest unsigned value, so the addition subtracts one.
  from_[static_cast<std::size_t>(lease.from)] += static_cast<std::uint64_t>(by);
  unsettled_ += static_cast<std::size_t>(by);
}

bool Leases::take(const QueuedMessage& stored, Timestamp at) {
  std::lock_guard lock(mutex_);
  auto [it, added] =
      held_.try_emplace(stored.id, Lease{stored.state, stored.updated_at, at, next_serial_});
  if (!added) return false;
  ++next_serial_;
  count(it->second, 1);
  return true;
}

void Leases::settle(std::string_view id, std::uint64_t serial, bool settled) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(id));
  // A stale serial or an unchanged flag does nothing, so repeated calls leave the counts right.
  if (it == held_.end() || it->second.serial != serial || it->second.settled == settled) return;
  count(it->second, -1);
  it->second.settled = settled;
  count(it->second, 1);
}

void Leases::release(std::string_view id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(id));
  if (it == held_.end() || it->second.serial != serial) return;
  count(it->second, -1);
  held_.erase(it);
}

void Leases::release(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return;
  count(it->second, -1);
  held_.erase(it);
}

void Leases::clear() {
  std::lock_guard lock(mutex_);
  held_.clear();
  // next_serial_ is kept, so a serial from before the clear never matches a later lease.
  from_ = {};
  unsettled_ = 0;
}

bool Leases::held(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return held_.count(std::string(id)) > 0;
}

std::optional<Leases::Lease> Leases::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

std::size_t Leases::size() const {
  std::lock_guard lock(mutex_);
  return unsettled_;
}

std::vector<std::string> Leases::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(held_.size());
  for (const auto& [id, lease] : held_) {
    if (!lease.settled) out.push_back(id);
  }
  return out;
}

void Leases::show(QueuedMessage& stored) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(stored.id);
  if (it == held_.end() || it->second.settled || !it->second.matches(stored)) return;
  stored.state = MessageState::Processing;
  stored.updated_at = it->second.taken_at;
}

QueueStats Leases::show(QueueStats stored) const {
  std::lock_guard lock(mutex_);
  auto from = [&](MessageState s) { return from_[static_cast<std::size_t>(s)]; };
  // Example: stored pending 5 and retrying 2, with two unsettled leases from Pending and one from
  // Retrying, show pending 3, retrying 1 and processing raised by 3.
  stored.pending = less(stored.pending, from(MessageState::Pending));
  stored.retrying = less(stored.retrying, from(MessageState::Retrying));
  stored.processing += unsettled_;
  return stored;
}

}  // namespace pelorin::queue
