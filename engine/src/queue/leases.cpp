#include "queue/leases.h"

namespace pelorin::queue {
namespace {

std::uint64_t less(std::uint64_t value, std::uint64_t taken) {
  return value > taken ? value - taken : 0;
}

}  // namespace

void Leases::take(const QueuedMessage& stored, Timestamp at) {
  std::lock_guard lock(mutex_);
  auto [it, added] = held_.try_emplace(stored.id, Lease{stored.state, stored.updated_at, at});
  if (added) ++from_[static_cast<std::size_t>(stored.state)];
}

std::optional<Leases::Lease> Leases::release(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  auto lease = it->second;
  --from_[static_cast<std::size_t>(lease.from)];
  held_.erase(it);
  return lease;
}

void Leases::restore(const std::string& id, const Lease& lease) {
  std::lock_guard lock(mutex_);
  if (held_.try_emplace(id, lease).second) ++from_[static_cast<std::size_t>(lease.from)];
}

void Leases::clear() {
  std::lock_guard lock(mutex_);
  held_.clear();
  from_ = {};
}

bool Leases::held(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return held_.count(std::string(id)) > 0;
}

std::size_t Leases::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<std::string> Leases::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(held_.size());
  for (const auto& [id, lease] : held_) out.push_back(id);
  return out;
}

void Leases::show(QueuedMessage& stored) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(stored.id);
  if (it == held_.end() || !it->second.matches(stored)) return;
  stored.state = MessageState::Processing;
  stored.updated_at = it->second.taken_at;
}

QueueStats Leases::show(QueueStats stored) const {
  std::lock_guard lock(mutex_);
  auto from = [&](MessageState s) { return from_[static_cast<std::size_t>(s)]; };
  stored.pending = less(stored.pending, from(MessageState::Pending));
  stored.retrying = less(stored.retrying, from(MessageState::Retrying));
  stored.processing += held_.size();
  return stored;
}

}  // namespace pelorin::queue
