/*
 * Resolves plain YAML scalars by the core schema into null, boolean, integer or float, and formats
 * values for error messages. Integers keep a sign flag and decimal digit text rather than a
 * number, so one beyond 64 bits can still be named; to_u64 turns the digits into a value when they
 * fit. format_float writes the shortest round-trip digits without an exponent, and json_reader
 * uses it to turn JSON floats back into plain text.
 */
#include "config/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace pelorin::config {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -1 for a character that is no digit or one too large for the base: '8' in base 8 gives -1.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Integer forms: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+, 0b[01]+.
std::optional<Resolved> resolve_integer(std::string_view text) {
  Resolved out;
  out.kind = Resolved::Kind::Int;
  int base = 10;
  std::string_view body = text;
  // Needs more than two characters, and a prefixed form takes no sign: "-0x10" is not an integer,
  // since 'x' fails as a decimal digit.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (char c : body) {
    if (digit_value(c, base) < 0) return std::nullopt;
  }
  while (body.size() > 1 && body.front() == '0') body.remove_prefix(1);

  // Leading zeros are gone ("007" is "7", "000" keeps one 0); digits become decimal, so 0x1F gives
  // "31".
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (ec == std::errc() && end == body.data() + body.size()) {
    out.digits = std::to_string(magnitude);
    // "-0" is not negative, so it is described as `0`.
    if (magnitude == 0) out.negative = false;
  } else if (base == 10) {
    out.digits = std::string(body);  // beyond 64 bits: keep the decimal text as it is
  } else {
    // These digits, like the over-long decimal text above, make to_u64 return nothing.
    out.digits = std::string(text);  // beyond 64 bits in another base: name it as written
  }
  return out;
}

// Float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF),
// \.(nan|NaN|NAN).
std::optional<Resolved> resolve_float(std::string_view text) {
  Resolved out;
  out.kind = Resolved::Kind::Float;
  // NaN has no signed form here.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out.number = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.number = negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
    return out;
  }
  // Check the shape by hand: from_chars would also take forms the schema does not (inf, 1e).
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    // "." alone is refused, while "1." and ".5" pass.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  bool exponent_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) exponent_negative = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent needs digits: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves the value untouched when out of range, so the exponent's sign picks the
  // result: "1e400" is infinity, "1e-400" is 0.0.
  if (ec == std::errc::result_out_of_range) {
    value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign was stripped before parsing, so "-0.0" gives negative zero here.
  out.number = negative ? -value : value;
  return out;
}

}  // namespace

Resolved resolve_plain(std::string_view text) {
  Resolved out;
  // Null and booleans are tried before numbers, and integers before floats, so "1" is Int and
  // "1.0" Float.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    out.kind = Resolved::Kind::Null;
    return out;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    out.kind = Resolved::Kind::Bool;
    out.boolean = true;
    return out;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    out.kind = Resolved::Kind::Bool;
    return out;
  }
  if (auto integer = resolve_integer(text)) return *integer;
  if (auto number = resolve_float(text)) return *number;
  // Text matching no form keeps Resolved's default kind.
  return out;
}

std::optional<std::uint64_t> to_u64(const Resolved& integer) {
  // Negative integers, floats, and digits beyond 64 bits or kept in another base give nothing.
  if (integer.kind != Resolved::Kind::Int || integer.negative) return std::nullopt;
  std::uint64_t value = 0;
  const std::string& d = integer.digits;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), value);
  if (ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  return value;
}

std::string describe_integer(const Resolved& integer) {
  // -12 reads "integer `-12`".
  return "integer `" + std::string(integer.negative ? "-" : "") + integer.digits + "`";
}

std::string describe_float(double value) {
  return "floating point `" + format_float(value) + "`";
}

std::string describe_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 control characters (U+0080..U+009F) are named, not written.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      // Other bytes, including multibyte UTF-8 outside the C1 range, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  // Message spellings; float_text in json_reader writes the YAML forms instead.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', as in "e+03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // 1234.5 is "1.2345e+03": digits 12345, point after 4, giving "1234.5"; 100.0 is "1e+02", padded
  // to "100.0"; 0.0 is "0e+00", giving "0.0".
  if (exponent >= 0) {
    auto point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
      out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
  } else {
    // 0.00125 is "1.25e-03": two zeros after the point, then 125.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

}  // namespace pelorin::config
