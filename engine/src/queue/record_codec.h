#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "queue/queued_message.h"

namespace pelorin::queue {

// A stored value that is not a valid binary record.
class RecordDecodeError : public Error {
 public:
  explicit RecordDecodeError(std::string message) : Error(std::move(message), ErrorKind::Corrupt) {}
};

// True for a message identifier in its stored form: 36 characters of hyphenated lower-case hex.
bool is_message_id(std::string_view id);

// The binary form: the eleven fields back to back, little-endian fixed-width integers,
// texts as a u64 byte count and UTF-8 bytes, enumerations as u32 indexes, optionals as a
// 0/1 byte, timestamps as their RFC 3339 text. Throws Error when the record cannot be stored
// (an identifier that is not a lower-case UUID, a text that is not valid UTF-8).
std::string encode_record(const QueuedMessage& record);

// Reads the binary form; bytes after the last field are ignored. Throws RecordDecodeError
// on any fault; never allocates more than the input holds.
QueuedMessage decode_record(std::string_view bytes);

}  // namespace pelorin::queue
