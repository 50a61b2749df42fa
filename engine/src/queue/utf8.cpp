/*
 * Checks and repairs UTF-8 one sequence at a time. sequence_length measures the valid sequence at
 * a position, or returns 0. is_valid_utf8 walks the whole text with it, and to_valid_utf8 copies
 * each valid sequence and puts U+FFFD in place of each byte that begins none.
 */
#include "queue/utf8.h"

#include <cstddef>

namespace pelorin::queue {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when it is invalid.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t length;
  // The first byte alone cannot rule out overlong forms, surrogates or values above U+10FFFF, so
  // those are excluded by narrowing the second byte's range; e.g. E0 80 80 fails because 0x80 is
  // below 0xA0.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the byte reads
  // below in bounds.
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = sequence_length(text, pos);
    if (n == 0) {
      // Only one byte is replaced before resuming at the next, so a lone E2 82 at the end becomes
      // two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace pelorin::queue
