#pragma once

#include <optional>
#include <string>

namespace pelorin::queue {

// How one delivery attempt of a record ended, for MessageQueue::mark_outcomes.
struct AttemptOutcome {
  std::string id;
  // Empty: delivered (Completed). Otherwise the failed attempt's error text.
  std::optional<std::string> error;
};

// What became of one outcome.
enum class MarkResult {
  Applied,        // the record was Processing and now holds the outcome
  NotProcessing,  // an operator cancelled or reset it meanwhile; their choice stands
  NotFound,       // no such record (the queue was cleared)
};

}  // namespace pelorin::queue
