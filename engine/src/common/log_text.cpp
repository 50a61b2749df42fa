#include "common/log_text.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace pelorin::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_plain_ascii(unsigned char b) {
  return b >= 0x20 && b < 0x7F;
}

// Whether each of the eight bytes of `word` is printable ASCII: no byte below 0x20, none at
// 0x7F or above. Log lines are mostly such text, so it is checked a word at a time.
bool all_plain_ascii(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t del_or_above = (word + kOnes) | word;
  return ((below_space | del_or_above) & kHigh) == 0;
}

void append_byte_escape(std::string& out, unsigned char b) {
  const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  out.append(escape, sizeof escape);
}

void append_code_escape(std::string& out, std::uint32_t code) {
  const char escape[] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

// C1 controls, the line and paragraph separators, and the bidirectional embeddings, overrides
// and isolates, which can reverse what a terminal shows of the rest of a line.
bool needs_escape(std::uint32_t code) {
  return (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

// The longest note that bounded adds: a count of at most 20 digits in "…( bytes cut)".
constexpr std::size_t kCutNoteRoom = std::string_view("…( bytes cut)").size() + 20;

std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit + kCutNoteRoom) return std::string(text);
  std::string out(cut_utf8(text, limit));
  const std::size_t kept = out.size();
  out += "…(";
  out += std::to_string(text.size() - kept);
  out += " bytes cut)";
  return out;
}

std::string line_text(std::string_view message) {
  if (message.size() > kMessageLimit)
    return escape_control_characters(bounded(message, kMessageLimit));
  return escape_control_characters(message);
}

std::size_t plain_prefix_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::uint64_t word; i + 8 <= text.size()) {
      std::memcpy(&word, text.data() + i, 8);
      if (all_plain_ascii(word)) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_plain_ascii(b)) {
      ++i;
      continue;
    }
    if (b < 0x80) break;
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0 || needs_escape(utf8_code_point(text.substr(i, length)))) break;
    i += length;
  }
  return i;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0;;) {
    const std::size_t plain = plain_prefix_length(text.substr(i));
    out.append(text.substr(i, plain));
    i += plain;
    if (i == text.size()) return;
    // What stopped the plain run needs an escape.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (const std::size_t length = b < 0x80 ? 0 : utf8_sequence_length(text, i);
               length == 0) {
      append_byte_escape(out, b);
    } else {
      append_code_escape(out, utf8_code_point(text.substr(i, length)));
      i += length - 1;
    }
    ++i;
  }
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

}  // namespace pelorin::log
