#pragma once
// Repair of text that ought to be UTF-8 but comes from outside: file paths, error texts,
// response bodies, the page's request paths. What is stored, sent or shown is always UTF-8.
#include <string>
#include <string_view>

namespace pelorin {

// `bytes` with each maximal ill-formed part replaced by U+FFFD (a truncated sequence is one
// replacement, a byte that can begin nothing is one each), as Unicode recommends. `cut` says
// the bytes are only the start of a longer text: a character split at the end is dropped
// rather than replaced.
std::string to_valid_utf8(std::string_view bytes, bool cut = false);

}  // namespace pelorin
