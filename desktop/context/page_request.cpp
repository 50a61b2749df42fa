#include "context/page_request.h"

#include <array>
#include <cstdint>

#include "common/log.h"
#include "context/builtin_files.h"

namespace pelorin::desktop::context {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps well-formed UTF-8 and replaces each maximal ill-formed part by U+FFFD.
std::string utf8_lossy(const std::string& bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t needed = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    size_t taken = 1;
    bool valid = true;
    for (size_t k = 0; k < needed; ++k) {
      if (i + taken >= bytes.size()) {
        valid = false;
        break;
      }
      const auto byte = static_cast<uint8_t>(bytes[i + taken]);
      const uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
      if (byte < lo || byte > hi) {
        valid = false;
        break;
      }
      ++taken;
    }
    if (valid) out.append(bytes, i, taken);
    else out += replacement;
    i += taken;
  }
  return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return utf8_lossy(bytes);
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
  }};
  for (const auto& [extension, type] : types) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageAnswer> answer_page_request(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  const std::string candidate = path.empty() ? "index.html" : (path.starts_with('/') ? path.substr(1) : path);

  const std::array<std::string, 4> keys{"/" + candidate, "/" + candidate + ".html",
                                        "/" + candidate + "/index.html", "/index.html"};
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto body = find_builtin_file(keys[i])) {
      return PageAnswer{keys[i], std::string(content_type_for(keys[i])), std::move(*body)};
    }
    if (i + 1 < keys.size()) log::get("pelorin::context")->debug("Built-in file {} not found, trying {}", keys[i], keys[i + 1]);
  }
  return std::nullopt;
}

}  // namespace pelorin::desktop::context
