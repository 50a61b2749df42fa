#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// Percent decoding of a URL's path: "%XX" is the byte XX; a "%" without two hexadecimal digits
// after it stays as it is. The bytes that come out need not be UTF-8.
std::string percent_decode(std::string_view text);

// Form decoding of a URL's query part: as percent_decode, and "+" is a blank.
std::string form_decode(std::string_view text);

}  // namespace pelorin
