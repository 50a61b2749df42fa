#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::worker {

// The most of a response body that goes into an error text, and so into a record's last_error
// and the log.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

// Decodes response body bytes by the charset that `content_type` declares (UTF-8 when it
// declares none or one we do not know; Latin-1 labels as Windows-1252), replacing what cannot
// be decoded with U+FFFD. `cut` says the bytes are only the start of the body, so a character
// split at the end is dropped rather than replaced.
std::string decode_body(std::string_view bytes, std::string_view content_type, bool cut);

}  // namespace pelorin::worker
