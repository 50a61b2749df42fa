/*
 * Maps the queue's state, priority and source enums to their two text spellings, and back from
 * text or from binary-form indices. Each switch names every enumerator; a value outside them, such
 * as one cast from an unchecked integer, falls through to the "Unknown" or "unknown" return.
 */
#include "queue/message_state.h"

namespace pelorin::queue {

std::string_view to_string(MessageState state) {
  switch (state) {
    case MessageState::Pending:
      return "Pending";
    case MessageState::Processing:
      return "Processing";
    case MessageState::Retrying:
      return "Retrying";
    case MessageState::Completed:
      return "Completed";
    case MessageState::Failed:
      return "Failed";
    case MessageState::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string_view to_string(Priority priority) {
  switch (priority) {
    case Priority::Low:
      return "Low";
    case Priority::Normal:
      return "Normal";
    case Priority::High:
      return "High";
    case Priority::Critical:
      return "Critical";
  }
  return "Unknown";
}

std::string_view to_string(SourceType type) {
  switch (type) {
    case SourceType::Tcp:
      return "Tcp";
    case SourceType::File:
      return "File";
    case SourceType::Api:
      return "Api";
  }
  return "Unknown";
}

std::string_view label(MessageState state) {
  switch (state) {
    case MessageState::Pending:
      return "pending";
    case MessageState::Processing:
      return "processing";
    case MessageState::Retrying:
      return "retrying";
    case MessageState::Completed:
      return "completed";
    case MessageState::Failed:
      return "failed";
    case MessageState::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::string_view label(SourceType type) {
  switch (type) {
    case SourceType::Tcp:
      return "tcp";
    case SourceType::File:
      return "file";
    case SourceType::Api:
      return "api";
  }
  return "unknown";
}

// Linear search over the states comparing against the lower-case label, so matching is exact and
// case-sensitive: "pending" gives Pending, while "Pending" or " pending" give nothing.
std::optional<MessageState> state_from_label(std::string_view text) {
  for (auto state : kMessageStates) {
    if (label(state) == text) return state;
  }
  return std::nullopt;
}

// The bounds check comes before the cast, so only indices 0 to 5 become states; an index of 6 from
// a damaged record yields nothing rather than an enum value with no name. This relies on the
// enumerators being numbered from zero without gaps.
std::optional<MessageState> message_state_from_index(std::uint32_t index) {
  if (index >= kMessageStateCount) return std::nullopt;
  return static_cast<MessageState>(index);
}

std::optional<Priority> priority_from_index(std::uint32_t index) {
  if (index >= kPriorityCount) return std::nullopt;
  return static_cast<Priority>(index);
}

std::optional<SourceType> source_type_from_index(std::uint32_t index) {
  if (index >= kSourceTypeCount) return std::nullopt;
  return static_cast<SourceType>(index);
}

}  // namespace pelorin::queue
