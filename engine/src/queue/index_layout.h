#pragma once

// How the index tables of queue.redb are keyed; internal to the queue module.
//
// Times are nanoseconds since the epoch as big-endian u64 with the sign bit flipped, so byte
// order is time order; "newest first" keys store the bitwise complement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "queue/queued_message.h"

namespace pelorin::queue {

// Layout version of the index tables; a file without it (or another) gets its indexes rebuilt.
inline constexpr std::string_view kIndexSchema = "2";
// The per-record table of layout 1; a rebuild removes it.
inline constexpr const char* kLegacyRecordKeysTable = "record_keys";

// What the indexes hold of one record. It follows from the stored record (and, for a Retrying
// record, whether its entry moved to the eligible index), so every change writes only the
// record and its few index entries; a record that cannot be read has its entries looked up in
// the indexes instead.
struct RecordKeys {
  MessageState state = MessageState::Pending;
  Priority priority = Priority::Normal;
  std::int64_t created = 0;                // created_at, ns
  std::optional<std::int64_t> next_retry;  // ns
  bool promoted = false;                   // a due Retrying record moved to the eligible index
};

RecordKeys keys_of(const QueuedMessage& record);

// True when the record takes part in dequeue through the eligible index.
inline bool in_eligible_index(const RecordKeys& k) {
  return k.state == MessageState::Pending || (k.state == MessageState::Retrying && k.promoted);
}
// True when the stored record may be delivered at `now`: Pending, or Retrying and due.
inline bool deliverable_at(const QueuedMessage& record, Timestamp now) {
  return record.state == MessageState::Pending ||
         (record.state == MessageState::Retrying && record.next_retry && *record.next_retry <= now);
}
// True when the record waits in the retry index for its time to come.
inline bool in_retry_index(const RecordKeys& k) {
  return k.state == MessageState::Retrying && !k.promoted && k.next_retry.has_value();
}

std::string state_key(MessageState state, std::int64_t created, std::string_view id);
std::string state_prefix(MessageState state);
std::string created_key(std::int64_t created, std::string_view id);
std::string eligible_key(Priority priority, std::int64_t created, std::string_view id);
std::string retry_key(std::int64_t next_retry, std::string_view id);
std::string count_key(MessageState state);

// The identifier at the end of every index key.
inline std::string_view id_of_index_key(std::string_view key) {
  return key.size() >= 36 ? key.substr(key.size() - 36) : std::string_view{};
}
// The time at the start of a retry_due key.
std::int64_t time_of_retry_key(std::string_view key);
// The created_at at the start of a by_created key.
std::int64_t time_of_created_key(std::string_view key);

std::string encode_u64(std::uint64_t value);  // little-endian
std::uint64_t decode_u64(std::string_view bytes);

}  // namespace pelorin::queue
