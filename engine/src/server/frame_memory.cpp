/*
 * Accounts for the bytes unfinished frames hold, against a total, a bound for large frames and a
 * per-address share. peer registers an address in a mutex-guarded map and counts its users.
 * try_take takes first from the address's share, then from the total, undoing the share when the
 * total refuses; give_back returns both. Counters change by compare-and-swap, so takes need no
 * lock.
 */
#include "server/frame_memory.h"

#include <algorithm>

namespace pelorin::server::mllp {
namespace {

// Adds `bytes` to `held` when the sum stays within `bound`.
bool take_within(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t bound) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    // Ordinary frames may hold more than the bound of large ones.
    if (now > bound || bytes > bound - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

// Addresses remembered before the first forgetting.
constexpr std::size_t kFewAddresses = 64;

}  // namespace

FrameMemory::FrameMemory(FrameMemoryLimits limits) : limits_(limits), forget_at_(kFewAddresses) {}

FrameMemory::Peer FrameMemory::peer(const std::string& address) {
  std::lock_guard lock(peers_mutex_);
  auto [entry, added] = peers_.try_emplace(address);
  entry->second.users.fetch_add(1, std::memory_order_relaxed);
  // Forgetting runs only when a new address pushes the map past forget_at_; the threshold then
  // becomes twice what remains, at least 64, e.g. 70 left sets the next at 140.
  if (added && peers_.size() > forget_at_) {
    std::erase_if(peers_, [](const auto& other) {
      return other.second.users.load(std::memory_order_acquire) == 0;
    });
    forget_at_ = std::max(kFewAddresses, 2 * peers_.size());
  }
  return Peer(*this, *entry);
}

FrameMemory::Peer::~Peer() {
  // Without the lock: an entry is only forgotten under it, once no Peer is left, and this one
  // touches its entry no more.
  entry_->second.users.fetch_sub(1, std::memory_order_release);
}

std::optional<FrameMemory::Bound> FrameMemory::Peer::try_take(std::size_t bytes,
                                                              std::size_t frame_bytes) {
  const auto& limits = memory_.limits_;
  auto& share = entry_->second.held;
  if (!take_within(share, bytes, limits.per_peer)) return Bound::kPeer;
  // Frames above the ordinary size are checked against total minus reserve; the defaults, 256 MiB
  // and 32 MiB, leave them 224 MiB.
  const auto bound = frame_bytes > limits.ordinary_frame ? Bound::kLargeFrames : Bound::kTotal;
  if (!take_within(memory_.held_, bytes, memory_.size_of(bound))) {
    share.fetch_sub(bytes, std::memory_order_relaxed);
    return bound;
  }
  return std::nullopt;
}

void FrameMemory::Peer::give_back(std::size_t bytes) {
  entry_->second.held.fetch_sub(bytes, std::memory_order_relaxed);
  memory_.held_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t FrameMemory::size_of(Bound bound) const {
  switch (bound) {
    case Bound::kTotal:
      return limits_.total;
    case Bound::kLargeFrames:
      // min keeps a reserve larger than the total from underflowing; the bound is then zero.
      return limits_.total - std::min(limits_.reserve, limits_.total);
    case Bound::kPeer:
      return limits_.per_peer;
  }
  return limits_.total;
}

std::string FrameMemory::refusal_text(Bound bound) const {
  const auto bytes = std::to_string(size_of(bound)) + " bytes";
  switch (bound) {
    case Bound::kTotal:
      break;
    case Bound::kLargeFrames:
      return "Unfinished MLLP frames larger than " + std::to_string(limits_.ordinary_frame) +
             " bytes would hold more than " + bytes;
    case Bound::kPeer:
      return "Unfinished MLLP frames from one address would hold more than " + bytes;
  }
  return "Unfinished MLLP frames would hold more than " + bytes;
}

std::size_t FrameMemory::addresses() const {
  std::lock_guard lock(peers_mutex_);
  return peers_.size();
}

}  // namespace pelorin::server::mllp
