#pragma once

#include <string>
#include <string_view>

namespace pelorin::api {

// Reads a message identifier from a path: the usual UUID text forms in either letter case
// (36 characters with hyphens, 32 hexadecimal digits, the hyphenated form in braces or behind
// "urn:uuid:"). Returns it as hyphenated lower-case text, the form the queue stores. Throws
// pelorin::Error saying what is wrong otherwise.
std::string parse_message_id(std::string_view text);

}  // namespace pelorin::api
