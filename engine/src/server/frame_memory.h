#pragma once

#include <atomic>
#include <cstddef>

namespace pelorin::server::mllp {

// The memory that the unfinished frames of all connections may hold together. A frame takes
// its share before its buffer grows and gives it back once the frame is complete or dropped,
// so peers that never finish their frames cannot hold more than the bound between them.
class FrameMemory {
 public:
  explicit FrameMemory(std::size_t limit) : limit_(limit) {}
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  // Takes `bytes` when they fit under the bound; false (and nothing taken) otherwise.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace pelorin::server::mllp
