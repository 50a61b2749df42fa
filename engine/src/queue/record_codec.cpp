/*
 * Converts QueuedMessage to and from its binary record form: fixed-width integers little-endian,
 * strings as a u64 byte length followed by their bytes, optional fields as a one-byte tag of 0 or
 * 1 followed by the value, and timestamps as length-prefixed RFC 3339 text. Writer appends to a
 * growing string and throws Error on values it will not store. Reader walks a string_view with a
 * cursor and throws RecordDecodeError on any truncation or invalid field, so encode_record and
 * decode_record must keep the same field order.
 */
#include "queue/record_codec.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"
#include "common/utf8_repair.h"

namespace pelorin::queue {
namespace {

constexpr std::uint64_t kIdBytes = 16;
// Years whose every instant fits the signed 64-bit nanosecond clock.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Offsets of the hyphens in the 36-character 8-4-4-4-12 identifier text.
bool is_hyphen_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

class Writer {
 public:
  explicit Writer(std::size_t expected) { out_.reserve(expected); }

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view field, std::string_view value) {
    if (!is_valid_utf8(value)) {
      throw Error("Queue record field `" + std::string(field) + "` is not valid UTF-8");
    }
    u64(value.size());
    out_.append(value);
  }
  void timestamp(std::string_view field, Timestamp t) {
    std::string value = format_timestamp(t);
    // Keeps every stored timestamp readable: decoding accepts the same years.
    int year = std::stoi(value.substr(0, 4));
    // Refuses negative years and years outside kFirstYear to kLastYear, so encode_record throws
    // instead of storing a timestamp that decode_record would reject.
    if (value[0] == '-' || year < kFirstYear || year > kLastYear) {
      throw Error("Queue record field `" + std::string(field) + "` is out of range: " + value);
    }
    u64(value.size());
    out_.append(value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::uint8_t u8(std::string_view field) {
    need(1, field);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint32_t u32(std::string_view field) {
    need(4, field);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64(std::string_view field) {
    need(8, field);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string_view bytes(std::uint64_t count, std::string_view field) {
    // Compared against what is left, so a huge length prefix is an error, not an allocation.
    if (count > data_.size() - pos_) truncated(field);
    auto out = data_.substr(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return out;
  }
  std::string text(std::string_view field) {
    auto value = bytes(u64(field), field);
    if (!is_valid_utf8(value)) {
      throw RecordDecodeError("Queue record field `" + std::string(field) + "` is not valid UTF-8");
    }
    return std::string(value);
  }
  bool option(std::string_view field) {
    auto flag = u8(field);
    // Any tag other than 0 or 1 counts as corruption rather than as present; e.g. a byte of 2
    // throws, naming the field.
    if (flag > 1) {
      throw RecordDecodeError("invalid value: integer `" + std::to_string(flag) +
                              "`, expected option tag 0 or 1 for field `" + std::string(field) +
                              "`");
    }
    return flag == 1;
  }
  Timestamp timestamp(std::string_view field) {
    auto value = text(field);
    std::optional<Timestamp> parsed;
    // The year check runs before parse_timestamp. Text shorter than four characters, text with
    // non-digits in its first four, and a year outside the encodable range are all rejected with
    // the same message as unparsable text.
    if (value.size() >= 4) {
      int year = 0;
      bool digits = true;
      for (int i = 0; i < 4; ++i) {
        if (value[i] < '0' || value[i] > '9') digits = false;
        year = year * 10 + (value[i] - '0');
      }
      if (digits && year >= kFirstYear && year <= kLastYear) parsed = parse_timestamp(value);
    }
    if (!parsed) {
      throw RecordDecodeError("Queue record field `" + std::string(field) +
                              "` is not an RFC 3339 timestamp: " + value);
    }
    return *parsed;
  }

 private:
  void need(std::size_t count, std::string_view field) {
    // Compared with the remaining bytes rather than with pos_ + count; pos_ never exceeds the data
    // size, so the subtraction cannot wrap.
    if (count > data_.size() - pos_) truncated(field);
  }
  [[noreturn]] void truncated(std::string_view field) {
    throw RecordDecodeError("Queue record ends before field `" + std::string(field) +
                            "` is complete");
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

[[noreturn]] void bad_variant(std::uint32_t value, std::uint32_t count) {
  throw RecordDecodeError("invalid value: integer `" + std::to_string(value) +
                          "`, expected variant index 0 <= i < " + std::to_string(count));
}

}  // namespace

bool is_message_id(std::string_view id) {
  // Only lower-case hex digits pass, since hex_value knows no upper-case letters; e.g. a
  // 36-character text containing "A" is refused.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (is_hyphen_position(i) ? id[i] != '-' : hex_value(id[i]) < 0) return false;
  }
  return true;
}

std::string encode_record(const QueuedMessage& r) {
  if (!is_message_id(r.id)) throw Error("Invalid message identifier: " + to_valid_utf8(r.id));
  Writer w(r.content.size() + r.source.details.size() + 200 +
           (r.last_error ? r.last_error->size() : 0));
  // The identifier is stored as a 16-byte length-prefixed byte string rather than as its 36
  // characters.
  w.u64(kIdBytes);
  // Walks the text two characters at a time, stepping over a hyphen first when i lands on one: i
  // goes 0, 2, 4, 6, then 8 becomes 9, then 11, then 13 becomes 14, and so on, yielding exactly 16
  // bytes from the 32 hex digits. is_message_id above guarantees the layout this relies on.
  for (std::size_t i = 0; i < r.id.size(); i += 2) {
    if (is_hyphen_position(i)) ++i;
    w.u8(static_cast<std::uint8_t>(hex_value(r.id[i]) * 16 + hex_value(r.id[i + 1])));
  }
  w.text("content", r.content);
  w.u32(static_cast<std::uint32_t>(r.state));
  w.u32(r.attempts);
  w.u32(r.max_attempts);
  w.u8(r.next_retry ? 1 : 0);
  if (r.next_retry) w.timestamp("next_retry", *r.next_retry);
  w.u32(static_cast<std::uint32_t>(r.priority));
  w.u32(static_cast<std::uint32_t>(r.source.source_type));
  w.text("source.details", r.source.details);
  w.timestamp("created_at", r.created_at);
  w.timestamp("updated_at", r.updated_at);
  w.u8(r.last_error ? 1 : 0);
  if (r.last_error) w.text("last_error", *r.last_error);
  return w.take();
}

QueuedMessage decode_record(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  Reader in(bytes);
  QueuedMessage r;

  auto id_length = in.u64("id");
  if (id_length != kIdBytes) {
    throw RecordDecodeError("Queue record identifier length is " + std::to_string(id_length) +
                            ", expected 16");
  }
  auto id = in.bytes(kIdBytes, "id");
  r.id.reserve(36);
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, rebuilding the 8-4-4-4-12 text in lower case, as
    // encode_record accepted it.
    if (i == 4 || i == 6 || i == 8 || i == 10) r.id += '-';
    auto b = static_cast<std::uint8_t>(id[i]);
    r.id += kHex[b >> 4];
    r.id += kHex[b & 0xF];
  }
  r.content = in.text("content");
  auto state = in.u32("state");
  // Each enum index is range-checked; e.g. a stored state of 6 throws, naming both the value and
  // the limit.
  if (auto s = message_state_from_index(state))
    r.state = *s;
  else
    bad_variant(state, kMessageStateCount);
  r.attempts = in.u32("attempts");
  r.max_attempts = in.u32("max_attempts");
  if (in.option("next_retry")) r.next_retry = in.timestamp("next_retry");
  auto priority = in.u32("priority");
  if (auto p = priority_from_index(priority))
    r.priority = *p;
  else
    bad_variant(priority, kPriorityCount);
  auto source_type = in.u32("source.source_type");
  if (auto t = source_type_from_index(source_type)) {
    r.source.source_type = *t;
  } else {
    bad_variant(source_type, kSourceTypeCount);
  }
  r.source.details = in.text("source.details");
  r.created_at = in.timestamp("created_at");
  r.updated_at = in.timestamp("updated_at");
  if (in.option("last_error")) r.last_error = in.text("last_error");
  return r;
}

}  // namespace pelorin::queue
