#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace pelorin {
namespace {

// Index of the first byte at or after `pos` that is not ASCII; HL7 text is mostly ASCII, so it
// is skipped eight bytes at a time.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// The expected length of a sequence by its lead byte (0: no sequence starts with it) and the
// allowed range of its second byte, which rules out overlong forms, surrogates and code points
// above U+10FFFF. Later bytes are always 0x80..0xBF.
struct Lead {
  std::size_t length;
  unsigned char low, high;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes of the sequence at `pos` are well-formed (at most lead.length).
std::size_t good_prefix(std::string_view text, std::size_t pos, const Lead& lead) {
  std::size_t good = 1;
  for (std::size_t k = 1; k < lead.length && pos + k < text.size(); ++k) {
    auto next = static_cast<unsigned char>(text[pos + k]);
    bool ok = k == 1 ? (next >= lead.low && next <= lead.high) : (next >= 0x80 && next <= 0xBF);
    if (!ok) break;
    ++good;
  }
  return good;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  auto lead = lead_of(static_cast<unsigned char>(text[pos]));
  if (lead.length == 0) return 0;
  return good_prefix(text, pos, lead) == lead.length ? lead.length : 0;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size();) {
    const auto sequence = utf8_sequence_at(bytes, i);
    if (!sequence.valid) {
      if (sequence.truncated) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
             std::to_string(i);
    }
    i = skip_ascii(bytes, i + sequence.length);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = skip_ascii(text, 0); i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i = skip_ascii(text, i + n);
  }
  return true;
}

std::uint32_t utf8_code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(sequence[i]) & 0xFF; };
  // The lead byte keeps 7, 5, 4 or 3 bits; each continuation byte adds 6.
  static constexpr std::uint32_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t code = byte(0) & kLeadBits[sequence.size() - 1];
  for (std::size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (byte(i) & 0x3F);
  return code;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  while (end > 0 && max_bytes - end < 3 && continues(end)) --end;
  return text.substr(0, end);
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
  const auto lead = lead_of(static_cast<unsigned char>(text[pos]));
  if (lead.length == 0) return {1, false, false};
  const std::size_t good = good_prefix(text, pos, lead);
  if (good == lead.length) return {good, true, false};
  return {good, false, pos + good >= text.size()};
}

}  // namespace pelorin
