/*
 * Converts Timestamps to UTC calendar fields, writes them as RFC 3339 or HL7 text, and reads RFC
 * 3339 text back. to_civil splits a time into Civil fields, which append_date_time writes through
 * append_digits. parse_timestamp reads its input with read_digits and expect, which advance the
 * shared position only when they succeed.
 */
#include "common/time.h"

#include <limits>

namespace pelorin {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0 .. 999'999'999
};

Civil to_civil(Timestamp t) {
  // Flooring to days keeps the time within the day non-negative before 1970: one nanosecond before
  // the epoch is 1969-12-31, 86399 seconds and 999999999 nanoseconds into the day.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto within_day = t - day_point;
  auto secs = duration_cast<seconds>(within_day);
  hh_mm_ss<seconds> hms{secs};
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count()),
          (within_day - secs).count()};
}

// Appends `value` as exactly `width` decimal digits, zeros in front. Every stored time is
// written so, once per message: this is far cheaper than formatting with printf.
void append_digits(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[20];
  // Digits are written from the last one back, so a value with more than `width` digits loses its
  // leading ones.
  for (std::size_t i = width; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, width);
}

// Year (four digits: a Timestamp spans the years 1677 to 2262), month, day, hour, minute and
// second, with the separators of `marks` (date, date-time, time) or none when it is empty.
void append_date_time(std::string& out, const Civil& c, std::string_view marks) {
  const auto mark = [&](std::size_t i) {
    if (!marks.empty()) out += marks[i];
  };
  append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  mark(0);
  append_digits(out, c.month, 2);
  mark(0);
  append_digits(out, c.day, 2);
  mark(1);
  append_digits(out, c.hour, 2);
  mark(2);
  append_digits(out, c.minute, 2);
  mark(2);
  append_digits(out, c.second, 2);
}

bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Timestamp now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_timestamp(Timestamp t) {
  const auto c = to_civil(t);
  std::string out;
  // The longest form takes 30 bytes: 19 for the date and time, a point, nine digits and "Z".
  out.reserve(31);
  append_date_time(out, c, "-T:");
  if (c.nanos != 0) {
    out += '.';
    // This picks the shortest exact fraction of 3, 6 or 9 digits: 120000000 ns gives ".120",
    // 120500000 gives ".120500" and 7 gives ".000000007".
    if (c.nanos % 1'000'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(c.nanos / 1'000'000), 3);
    } else if (c.nanos % 1'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(c.nanos / 1'000), 6);
    } else {
      append_digits(out, static_cast<std::uint64_t>(c.nanos), 9);
    }
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth fraction digit makes the text invalid; it is not rounded.
      if (digits == 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".12" reads as 12, and seven multiplications by 10 make
    // 120000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: 10:00+05:30 has an offset of 19800 seconds and
    // gives 04:30Z.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // ok() rejects days that a month lacks, such as February 30; a leap second of 60 is refused as
  // well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
  // A Timestamp counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The range is checked on whole seconds, before the conversion to nanoseconds, which could
  // overflow 64 bits for a time outside it.
  if (t.time_since_epoch().count() > kMaxSeconds || t.time_since_epoch().count() < -kMaxSeconds) {
    return std::nullopt;
  }
  return time_point_cast<nanoseconds>(t) + nanoseconds(nanos);
}

std::string hl7_timestamp(Timestamp t) {
  std::string out;
  out.reserve(14);
  // With no separators, and no fraction or zone, the result is 14 digits.
  append_date_time(out, to_civil(t), "");
  return out;
}

}  // namespace pelorin
