/*
 * Builds and reads the byte keys of the queue's index tables, where plain byte order is the wanted
 * sort order. A key is an optional leading byte (state or inverted priority), then an eight-byte
 * time written by put_time, then the id; read_be reads that time back, while stored counts use the
 * little-endian put_le and read_le instead.
 */
#include "queue/index_layout.h"

namespace pelorin::queue {
namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

void put_time(std::string& out, std::int64_t nanos, bool newest_first) {
  // Flipping the sign bit makes unsigned order follow signed order: -1 becomes 0x7FFF…FF and 0
  // becomes 0x8000…00, so earlier sorts first; with newest_first the complement turns 0 into
  // 0x7FFF…FF and 1 into 0x7FFF…FE, so later sorts first.
  std::uint64_t v = static_cast<std::uint64_t>(nanos) ^ kSignBit;
  if (newest_first) v = ~v;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads only the first eight bytes; callers check the length beforehand.
std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

void put_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t read_le(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v |= std::uint64_t(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  return v;
}

}  // namespace

RecordKeys keys_of(const QueuedMessage& record) {
  RecordKeys k;
  k.state = record.state;
  k.priority = record.priority;
  k.created = to_unix_nanos(record.created_at);
  if (record.next_retry) k.next_retry = to_unix_nanos(*record.next_retry);
  return k;
}

std::string state_prefix(MessageState state) {
  return std::string(1, static_cast<char>(state));
}

std::string state_key(MessageState state, std::int64_t created, std::string_view id) {
  std::string out = state_prefix(state);
  put_time(out, created, true);
  out.append(id);
  return out;
}

std::string created_key(std::int64_t created, std::string_view id) {
  std::string out;
  put_time(out, created, true);
  out.append(id);
  return out;
}

std::string eligible_key(Priority priority, std::int64_t created, std::string_view id) {
  // Highest priority sorts first.
  std::string out(1, static_cast<char>(kPriorityCount - 1 - static_cast<std::uint32_t>(priority)));
  // Within one priority the oldest created record comes first.
  put_time(out, created, false);
  out.append(id);
  return out;
}

std::string retry_key(std::int64_t next_retry, std::string_view id) {
  std::string out;
  put_time(out, next_retry, false);
  out.append(id);
  return out;
}

std::string count_key(MessageState state) {
  return state_prefix(state);
}

std::int64_t time_of_retry_key(std::string_view key) {
  if (key.size() < 8) return 0;
  return static_cast<std::int64_t>(read_be(key) ^ kSignBit);
}

std::int64_t time_of_created_key(std::string_view key) {
  if (key.size() < 8) return 0;
  // Undoes the complement of newest-first keys before flipping the sign bit back; a key shorter
  // than eight bytes reads as 0.
  return static_cast<std::int64_t>(~read_be(key) ^ kSignBit);
}

std::string encode_u64(std::uint64_t value) {
  std::string out;
  put_le(out, value);
  return out;
}

std::uint64_t decode_u64(std::string_view bytes) {
  // Any length other than eight, empty included, reads as 0.
  return bytes.size() == 8 ? read_le(bytes) : 0;
}

}  // namespace pelorin::queue
