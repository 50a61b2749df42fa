#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::server {

// Describes the first fault when `bytes` is not well-formed UTF-8 (overlong forms, surrogates
// and code points above U+10FFFF are faults), naming its kind and byte offset:
// "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from
// index 7". Nothing when the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace pelorin::server
