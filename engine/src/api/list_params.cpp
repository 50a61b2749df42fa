/*
 * Turns the raw query of GET /api/messages into ListMessagesParams. The query is split on "&" and
 * then on the first "=", and both halves are form-decoded before the key is compared, so
 * "lim%69t=5" sets `limit`. `limit` and `offset` go through a strict decimal parser.
 */
#include "api/list_params.h"

#include "common/error.h"
#include "common/url_decode.h"

namespace pelorin::api {
namespace {

// Two passes: every character is checked to be a digit before any arithmetic, so
// "99999999999999999999x" reports an invalid digit rather than an overflow.
std::uint64_t parse_u64(std::string_view name, std::string_view text) {
  auto fail = [&](std::string_view why) {
    throw Error("invalid value for `" + std::string(name) + "`: " + std::string(why));
  };
  if (text.empty()) fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
  }
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow guard. Before adding 6 to 1844674407370955161, the bound is (18446744073709551615 -
    // 6) / 10 = 1844674407370955160, so it fails; with 5 the bound is 1844674407370955161, which
    // passes and yields UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ListMessagesParams parse_list_params(std::string_view query) {
  ListMessagesParams params;
  bool seen_state = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from "a&&b" or a trailing "&" are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    // A key with no "=" gets an empty value, so a bare "limit" fails as an empty integer.
    std::string value =
        form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Duplicates are refused only for the three known keys; unknown keys may repeat freely.
    auto once = [&](bool seen) {
      if (seen) throw Error("duplicate field `" + key + "`");
    };
    if (key == "state") {
      once(seen_state);
      seen_state = true;
      params.state = std::move(value);
    } else if (key == "limit") {
      once(params.limit.has_value());
      params.limit = parse_u64(key, value);
    } else if (key == "offset") {
      once(params.offset.has_value());
      params.offset = parse_u64(key, value);
    }
  }
  return params;
}

}  // namespace pelorin::api
