/*
 * Normalises a message id from its accepted UUID spellings to lower-case hyphenated text. Each
 * form is chosen by its exact length (32, 36, 38 in braces, or 45 behind the prefix) and then
 * reduced to 32 hex digits. hyphenated() then rebuilds the canonical 36-character text. Error
 * positions are 1-based and count from the start of the whole input.
 */
#include "api/message_id.h"

#include "common/error.h"

namespace pelorin::api {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only A-F are lowered, which is enough because callers pass only characters that passed is_hex.
char to_lower(char c) {
  return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `a` is lowered, so `b` must already be lower case; kUrnPrefix is.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string hyphenated(std::string_view digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A hyphen goes before digits 9, 13, 17 and 21, turning 32 digits into the 36-character form.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += to_lower(digits[i]);
  }
  return out;
}

// 36 characters, hyphens after the 8th, 12th, 16th and 20th digit.
std::string from_hyphenated(std::string_view text, std::size_t offset) {
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In the 36-character text the hyphens sit at indices 8, 13, 18 and 23; every other index must
    // hold a hex digit.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (hyphen_place) {
      if (c != '-') {
        // `offset` shifts the position past a brace or prefix, so a bad first digit inside "{...}"
        // is reported at position 2.
        throw Error("invalid group layout: expected '-' at position " +
                    std::to_string(offset + i + 1));
      }
      continue;
    }
    if (!is_hex(c)) {
      throw Error("invalid character: expected a hexadecimal digit at position " +
                  std::to_string(offset + i + 1));
    }
    digits += c;
  }
  return hyphenated(digits);
}

}  // namespace

std::string parse_message_id(std::string_view text) {
  if (text.size() == 32) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!is_hex(text[i])) {
        throw Error("invalid character: expected a hexadecimal digit at position " +
                    std::to_string(i + 1));
      }
    }
    return hyphenated(text);
  }
  if (text.size() == 36) return from_hyphenated(text, 0);
  // Length 38 counts only with both braces; otherwise it falls through to the length error.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return from_hyphenated(text.substr(1, 36), 1);
  }
  if (text.size() == kUrnPrefix.size() + 36 &&
      iequals_ascii(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return from_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
  }
  throw Error(
      "invalid UUID: expected 32 hexadecimal digits, optionally hyphenated, in braces "
      "or behind \"urn:uuid:\"; found " +
      std::to_string(text.size()) + " characters");
}

}  // namespace pelorin::api
