/*
 * Holds one count per message state and converts between that struct, a state-indexed array and a
 * per-state lookup.
 */
#pragma once

#include <array>
#include <cstdint>

#include "queue/message_state.h"

namespace pelorin::queue {

// Number of stored records in each state.
struct QueueStats {
  std::uint64_t pending = 0;
  std::uint64_t processing = 0;
  std::uint64_t retrying = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;

  // The counts in state index order.
  static QueueStats from_counts(const std::array<std::uint64_t, kMessageStateCount>& counts) {
    // The mapping is positional and follows kMessageStates: counts[0] becomes pending and
    // counts[5] becomes cancelled.
    return {counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
  }
  std::uint64_t operator[](MessageState state) const {
    switch (state) {
      case MessageState::Pending:
        return pending;
      case MessageState::Processing:
        return processing;
      case MessageState::Retrying:
        return retrying;
      case MessageState::Completed:
        return completed;
      case MessageState::Failed:
        return failed;
      case MessageState::Cancelled:
        return cancelled;
    }
    // Reached only for a value outside the six enumerators, which then counts as zero.
    return 0;
  }

  bool operator==(const QueueStats&) const = default;
};

}  // namespace pelorin::queue
