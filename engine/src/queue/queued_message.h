#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.h"
#include "queue/message_source.h"
#include "queue/message_state.h"

namespace pelorin::queue {

// The durable record of one message in the queue. Field order is that of the binary and JSON
// forms.
struct QueuedMessage {
  std::string id;       // hyphenated lower-case UUID text; also the database key
  std::string content;  // HL7 text, segments separated by carriage returns
  MessageState state = MessageState::Pending;
  std::uint32_t attempts = 0;      // failed delivery attempts so far
  std::uint32_t max_attempts = 0;  // this record's limit, fixed when it was created
  std::optional<Timestamp> next_retry;
  Priority priority = Priority::Normal;
  MessageSource source;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<std::string> last_error;

  bool operator==(const QueuedMessage&) const = default;
};

}  // namespace pelorin::queue
