#include "common/log_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace pelorin::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_plain_ascii(unsigned char b) {
  return b >= 0x20 && b < 0x7F;
}

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void append_code_escape(std::string& out, std::uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool needs_escape(std::uint32_t code) {
  return (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::size_t plain_prefix_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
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

std::string escape_control_characters(std::string_view text) {
  std::size_t i = plain_prefix_length(text);
  std::string out(text.substr(0, i));
  if (i == text.size()) return out;
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_plain_ascii(b)) {
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_byte_escape(out, b);
      }
      ++i;
    } else if (const std::size_t length = utf8_sequence_length(text, i); length == 0) {
      append_byte_escape(out, b);
      ++i;
    } else {
      const auto sequence = text.substr(i, length);
      if (const auto code = utf8_code_point(sequence); needs_escape(code)) {
        append_code_escape(out, code);
      } else {
        out += sequence;
      }
      i += length;
    }
  }
  return out;
}

}  // namespace pelorin::log
