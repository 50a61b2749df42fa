/*
 * Copies well-formed sequences one at a time and puts U+FFFD in place of each ill-formed part.
 */
#include "common/utf8_repair.h"

#include "common/utf8.h"

namespace pelorin {

std::string to_valid_utf8(std::string_view bytes, bool cut) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto sequence = utf8_sequence_at(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else if (sequence.truncated && cut) {
      // A truncated part reaches the end of the text, so stopping here drops nothing else.
      break;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    i += sequence.length;
  }
  return out;
}

}  // namespace pelorin
