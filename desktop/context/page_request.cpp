/*
 * Maps a window request path onto the built-in file table, trying fallbacks in a fixed order and
 * labelling the answer with a content type chosen by extension.
 */
#include "context/page_request.h"

#include <array>
#include <cstdint>

#include "common/log.h"
#include "common/url_decode.h"
#include "common/utf8_repair.h"
#include "context/builtin_files.h"

namespace pelorin::desktop::context {

std::string percent_decode_lossy(std::string_view text) {
  return to_valid_utf8(percent_decode(text));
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
    // The first matching suffix wins; matching is case-sensitive, so "A.HTML" gets
    // application/octet-stream.
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageAnswer> answer_page_request(std::string_view request_path) {
  // The slash is removed before decoding, so an encoded slash at the end is kept after decoding.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  const std::string candidate =
      path.empty() ? "index.html" : (path.starts_with('/') ? path.substr(1) : path);

  const std::array<std::string, 4> keys{"/" + candidate, "/" + candidate + ".html",
                                        "/" + candidate + "/index.html", "/index.html"};
  // On success the answer's key is the one that matched, so a fallback hit reports "/index.html"
  // rather than the requested path.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto body = find_builtin_file(keys[i])) {
      return PageAnswer{keys[i], std::string(content_type_for(keys[i])), std::move(*body)};
    }
    if (i + 1 < keys.size())
      log::get("pelorin::context")
          ->debug("Built-in file {} not found, trying {}", keys[i], keys[i + 1]);
  }
  return std::nullopt;
}

}  // namespace pelorin::desktop::context
