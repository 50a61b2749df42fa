#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::log {

// Text from outside (file names, fields a peer sent, a webhook's answer) must not be able to
// break a log line or steer the terminal that shows it. Every log line passes through this.

// Length of the leading part of `text` that is written as it is.
std::size_t plain_prefix_length(std::string_view text);

// `text` with control characters written as escapes: line feed, carriage return and tab as
// \n, \r, \t; other C0 controls and DEL as \xNN; C1 controls and the Unicode line and
// paragraph separators as \uNNNN. A byte that is not part of well-formed UTF-8 becomes \xNN.
// Everything else, a backslash included, stays as it is.
std::string escape_control_characters(std::string_view text);

}  // namespace pelorin::log
