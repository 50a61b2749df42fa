#include "server/frame_memory.h"

namespace pelorin::server::mllp {

bool FrameMemory::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void FrameMemory::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace pelorin::server::mllp
