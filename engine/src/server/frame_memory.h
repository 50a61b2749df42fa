#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace pelorin::server::mllp {

// What unfinished frames may hold while they are read.
struct FrameMemoryLimits {
  // The frames of all connections together.
  std::size_t total = std::size_t{256} << 20;
  // The frames from one peer address together, so that one sender cannot take the whole bound
  // from the others: half of it, room for two frames of the largest size.
  std::size_t per_peer = std::size_t{128} << 20;
  // Of `total`, what only ordinary frames may take: frames larger than `ordinary_frame` hold
  // at most total - reserve between them, so ordinary messages are still taken while large
  // ones hold the rest.
  std::size_t reserve = std::size_t{32} << 20;
  // A frame whose content fits this size never holds more than it.
  std::size_t ordinary_frame = std::size_t{1} << 20;
};

// The memory that the unfinished frames of all connections may hold. A frame takes its share
// before its buffer grows and gives it back once the frame is complete or dropped, so peers
// that never finish their frames cannot hold more than the bounds between them.
class FrameMemory {
 public:
  // The bound that refused a take.
  enum class Bound { kTotal, kLargeFrames, kPeer };

  // What the frames from one peer address take and give back: every take counts against the
  // address's share and the shared bound. All connections from the address count together.
  class Peer {
   public:
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Takes `bytes` for a frame that then holds `frame_bytes` (these included). When a bound
    // has no room for them, nothing is taken and that bound is given.
    std::optional<Bound> try_take(std::size_t bytes, std::size_t frame_bytes);
    void give_back(std::size_t bytes);

    const std::string& address() const { return entry_->first; }
    std::size_t held() const { return entry_->second.held.load(std::memory_order_relaxed); }
    FrameMemory& memory() const { return memory_; }

   private:
    friend class FrameMemory;
    struct Share {
      std::atomic<std::size_t> held{0};
      std::atomic<std::size_t> users{0};  // Peers of the address
    };
    using Entry = std::pair<const std::string, Share>;
    Peer(FrameMemory& memory, Entry& entry) : memory_(memory), entry_(&entry) {}

    FrameMemory& memory_;
    Entry* entry_;
  };

  explicit FrameMemory(FrameMemoryLimits limits = {});
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  // The share of `address`; must not outlive the memory.
  Peer peer(const std::string& address);

  const FrameMemoryLimits& limits() const { return limits_; }
  // The bytes that `bound` allows.
  std::size_t size_of(Bound bound) const;
  // Says which bound has no room, and how large it is.
  std::string refusal_text(Bound bound) const;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Addresses remembered now: those with a Peer, and some that had one lately.
  std::size_t addresses() const;

 private:
  const FrameMemoryLimits limits_;
  std::atomic<std::size_t> held_{0};
  // An address stays when its last Peer goes, so that a sender's next connection finds it
  // without a new entry; those without a Peer are forgotten once the map has doubled.
  mutable std::mutex peers_mutex_;
  std::unordered_map<std::string, Peer::Share> peers_;
  std::size_t forget_at_;
};

}  // namespace pelorin::server::mllp
