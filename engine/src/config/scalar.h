#pragma once

// Internal to the config module: how a plain scalar reads under the YAML 1.2 core schema, and
// the texts the readers use to name an offending value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::config {

struct Resolved {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String };

  Kind kind = Kind::String;
  bool boolean = false;
  // Int: the sign and the magnitude in decimal without leading zeros ("0" for zero).
  bool negative = false;
  std::string digits;
  // Float: the value.
  double number = 0;
};

// Resolves a plain scalar's text: null (~, null, Null, NULL, empty), booleans (true, True,
// TRUE, false, False, FALSE), integers (optionally signed decimal, 0x, 0o, 0b), floats
// (decimal with fraction or exponent, .inf, .nan); anything else is a string.
Resolved resolve_plain(std::string_view text);

// The value of a resolved integer when it is non-negative and fits 64 bits.
std::optional<std::uint64_t> to_u64(const Resolved& integer);

// "integer `12`", "floating point `1.5`", "boolean `true`", "string \"x\"" - the {found}
// part of "invalid type" and "invalid value" messages. Null is named by the caller.
std::string describe_integer(const Resolved& integer);
std::string describe_float(double value);
std::string describe_bool(bool value);
std::string describe_string(std::string_view text);

// Shortest text that reads back as the same double, always with a decimal point when finite
// (1.0, 0.1, 100000000000000000000.0), or inf, -inf, NaN.
std::string format_float(double value);

}  // namespace pelorin::config
