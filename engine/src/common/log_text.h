#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::log {

// Text from outside (file names, fields a peer sent, a webhook's answer) must not be able to
// break a log line, steer the terminal that shows it, or make a line of megabytes. Every log
// line passes through escape_control_characters; every piece of outside text that a line shows
// is cut with bounded first.

// How much of one piece of outside text a line shows: enough to recognise a field, a name or
// an answer.
inline constexpr std::size_t kOutsideTextLimit = 256;

// How much of a whole message the log writes, a backstop for a piece that was never cut.
inline constexpr std::size_t kMessageLimit = 16 * 1024;

// `text` when it is at most `limit` bytes long, or not much longer (no more than the note
// below takes, so that a text bounded twice stays as it was); otherwise its first `limit`
// bytes (fewer when that would split a UTF-8 character) and a note of how many bytes were left
// out: "ABC…(1048573 bytes cut)". Cut before escaping, so an escape is never split and the
// count is of the text's own bytes.
std::string bounded(std::string_view text, std::size_t limit = kOutsideTextLimit);

// What a line shows of `message`: cut to kMessageLimit, then escaped. The log writes every
// event so, and the desktop writes its console lines so.
std::string line_text(std::string_view message);

// Length of the leading part of `text` that is written as it is.
std::size_t plain_prefix_length(std::string_view text);

// `text` with control characters written as escapes: line feed, carriage return and tab as
// \n, \r, \t; other C0 controls and DEL as \xNN; C1 controls, the Unicode line and paragraph
// separators and the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) as \uNNNN. A byte that is not part of well-formed UTF-8 becomes \xNN.
// Everything else, a backslash included, stays as it is.
std::string escape_control_characters(std::string_view text);

// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace pelorin::log
