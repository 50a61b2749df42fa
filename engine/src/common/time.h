#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// A UTC point in time with nanosecond precision, as the queue stores it.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Timestamp now_utc();

// RFC 3339 UTC text: "2025-02-03T09:05:07Z", with a fraction of 3, 6 or 9 digits when the
// nanoseconds are not 0 (the fewest of the three that is exact): "2025-02-03T09:05:07.120Z".
std::string format_timestamp(Timestamp t);

// Reads RFC 3339 text: a fraction of 1 to 9 digits and a zone of "Z" or "+hh:mm"/"-hh:mm"
// are accepted; anything else, or a time outside the years 1678 to 2262, gives nothing.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// The HL7 timestamp: 14 digits, year to second, UTC ("20250203090507").
std::string hl7_timestamp(Timestamp t);

// Nanoseconds since the Unix epoch (negative before it).
inline std::int64_t to_unix_nanos(Timestamp t) {
  return t.time_since_epoch().count();
}
inline Timestamp from_unix_nanos(std::int64_t nanos) {
  return Timestamp(std::chrono::nanoseconds(nanos));
}

}  // namespace pelorin
