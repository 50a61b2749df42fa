#include "server/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelorin::server {
namespace {

// Length of the sequence that a lead byte starts, 0 for a byte that cannot start one.
int sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after the lead; later bytes are always 0x80..0xBF. These
// ranges rule out overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return second >= 0x80 && second <= 0xBF;
  }
}

std::string invalid(std::size_t valid_bytes, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(valid_bytes) + " bytes from index " +
         std::to_string(index);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII dominates HL7 text: skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    const std::uint8_t lead = data[i];
    const int length = sequence_length(lead);
    if (length == 1) {
      ++i;
      continue;
    }
    if (length == 0) return invalid(1, i);
    // The longest prefix of a valid sequence; a fault inside it names that prefix's length.
    std::size_t good = 1;
    for (int k = 1; k < length; ++k) {
      if (i + k >= size) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const std::uint8_t next = data[i + k];
      const bool ok = k == 1 ? second_byte_ok(lead, next) : (next >= 0x80 && next <= 0xBF);
      if (!ok) return invalid(good, i);
      ++good;
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace pelorin::server
