#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// Form decoding of a URL's query part: "%XX" is the byte XX and "+" a blank; a "%" without two
// hexadecimal digits after it stays as it is.
std::string form_decode(std::string_view text);

}  // namespace pelorin
