#pragma once

#include <cstdint>

namespace pelorin::queue {

// Number of stored records in each state.
struct QueueStats {
  std::uint64_t pending = 0;
  std::uint64_t processing = 0;
  std::uint64_t retrying = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

}  // namespace pelorin::queue
