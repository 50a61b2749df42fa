#pragma once

#include <string>
#include <string_view>

namespace pelorin::queue {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, for texts that come from outside
// (error texts, file paths) and must still be storable.
std::string to_valid_utf8(std::string_view text);

}  // namespace pelorin::queue
