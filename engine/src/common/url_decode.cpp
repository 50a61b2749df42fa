/*
 * Percent-decodes URL text through one decoder whose flags choose whether "+" is a blank and
 * whether a stray "%" is kept or refused. The three public functions differ only in those flags.
 */
#include "common/url_decode.h"

namespace pelorin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class StrayPercent { kKept, kRefused };

std::optional<std::string> decode(std::string_view text, bool plus_is_blank, StrayPercent stray) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (stray == StrayPercent::kRefused) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // With kKept, decode never returns nothing, so the dereference always has a value.
  return *decode(text, false, StrayPercent::kKept);
}

std::optional<std::string> strict_percent_decode(std::string_view text) {
  return decode(text, false, StrayPercent::kRefused);
}

std::string form_decode(std::string_view text) {
  return *decode(text, true, StrayPercent::kKept);
}

}  // namespace pelorin
