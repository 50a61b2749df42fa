#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// Strict UTF-8 throughout: overlong forms, surrogates and code points above U+10FFFF are faults.

// Length of the well-formed sequence that starts at text[pos], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Describes the first fault, naming its kind and byte offset ("invalid utf-8 sequence of 1
// bytes from index 5", "incomplete utf-8 byte sequence from index 7"); nothing when valid.
std::optional<std::string> utf8_error(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

// The code point of `sequence`, one well-formed sequence of one to four bytes (as long as
// utf8_sequence_length says).
std::uint32_t utf8_code_point(std::string_view sequence);

// `text` cut to at most `max_bytes` bytes, never inside a character: a cut that would split
// one moves back to where it begins (at most three bytes, the most a character continues).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code);

// The sequence that starts at text[pos] (pos < size): its `length` when it is well-formed;
// otherwise the maximal ill-formed part there (the longest start of a well-formed sequence, at
// least one byte), with `truncated` when that start runs into the end of the text.
struct Utf8Sequence {
  std::size_t length = 0;
  bool valid = false;
  bool truncated = false;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

}  // namespace pelorin
