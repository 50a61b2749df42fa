#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// Percent decoding of URL parts: "%XX" is the byte XX. The bytes that come out need not be
// UTF-8. The decoders differ only in what they make of a "%" without two hexadecimal digits
// after it, and of "+".

// A URL's path, leniently: a stray "%" stays as it is.
std::string percent_decode(std::string_view text);

// A URL's path, strictly: a stray "%" makes the whole text undecodable (nothing).
std::optional<std::string> strict_percent_decode(std::string_view text);

// Form decoding of a URL's query part: as percent_decode, and "+" is a blank.
std::string form_decode(std::string_view text);

}  // namespace pelorin
