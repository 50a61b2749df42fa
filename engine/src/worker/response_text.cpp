/*
 * Decodes an HTTP response body to UTF-8 according to the Content-Type charset. A charset in the
 * listed labels goes byte by byte through decode_windows_1252. Everything else, including a
 * missing charset, goes to to_valid_utf8 together with `cut`.
 */
#include "worker/response_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/utf8.h"
#include "common/utf8_repair.h"

namespace pelorin::worker {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only blanks and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower case, without quotes.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  // Checks each parameter after a ';' in turn, and the first charset found wins: text/plain;
  // Charset="UTF-8" gives utf-8.
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = content_type.substr(pos);
    param = trim(param.substr(0, param.find(';')));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    // Quotes are removed only when they stand at both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(value);
  }
  return {};
}

bool is_latin1_label(const std::string& charset) {
  static constexpr std::string_view labels[] = {
      "iso-8859-1", "iso8859-1", "iso_8859-1",   "latin1",   "l1",    "us-ascii",
      "ascii",      "cp1252",    "windows-1252", "x-cp1252", "cp819", "ibm819"};
  // Compares exactly, so the label must already be lower case and trimmed.
  return std::find(std::begin(labels), std::end(labels), charset) != std::end(labels);
}

std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::uint16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // Bytes 0x80 to 0x9F are looked up in `high`; every other byte becomes the code point of the
    // same number, so ASCII stays one byte.
    append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
  }
  return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type, bool cut) {
  // `cut` is not used on this path, because each byte decodes on its own and a cut body cannot end
  // inside a character.
  if (is_latin1_label(charset_of(content_type))) return decode_windows_1252(bytes);
  return to_valid_utf8(bytes, cut);
}

}  // namespace pelorin::worker
