#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorin::queue {

// Delivery state of a queue record. The numeric value is the index written in the binary form.
enum class MessageState : std::uint32_t {
  Pending = 0,
  Processing = 1,
  Retrying = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
};
inline constexpr std::uint32_t kMessageStateCount = 6;
// Every state, in index order.
inline constexpr std::array<MessageState, kMessageStateCount> kMessageStates = {
    MessageState::Pending,   MessageState::Processing, MessageState::Retrying,
    MessageState::Completed, MessageState::Failed,     MessageState::Cancelled};

// Dequeue priority; a higher value is taken first.
enum class Priority : std::uint32_t { Low = 0, Normal = 1, High = 2, Critical = 3 };
inline constexpr std::uint32_t kPriorityCount = 4;

// Where a message came from.
enum class SourceType : std::uint32_t { Tcp = 0, File = 1, Api = 2 };
inline constexpr std::uint32_t kSourceTypeCount = 3;

// Variant names as the JSON form and the log lines write them ("Pending", "Normal", "Tcp").
std::string_view to_string(MessageState state);
std::string_view to_string(Priority priority);
std::string_view to_string(SourceType type);

// Lower-case names as the REST API (its answers and its state filter) and the metric labels
// write them ("pending", "tcp").
std::string_view label(MessageState state);
std::string_view label(SourceType type);
// The state whose label is `text` exactly; nothing for any other text.
std::optional<MessageState> state_from_label(std::string_view text);

// The variant for a binary-form index, or nothing when the index is out of range.
std::optional<MessageState> message_state_from_index(std::uint32_t index);
std::optional<Priority> priority_from_index(std::uint32_t index);
std::optional<SourceType> source_type_from_index(std::uint32_t index);

}  // namespace pelorin::queue
