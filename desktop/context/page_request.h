#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::desktop::context {

// What the window's page scheme answers for one request.
struct PageAnswer {
  std::string key;           // the table key that answered, e.g. "/index.html"
  std::string content_type;  // "text/html", "text/javascript", ...
  std::string body;          // the decoded bytes
};

// Answers a request path of the window from the built-in files: one trailing "/" removed,
// percent-escapes decoded (bytes that are not UTF-8 become U+FFFD), empty means "index.html";
// then the path itself, the path + ".html", the path + "/index.html" and finally the entry
// page, each miss logged at DEBUG. Nothing only when the table has no entry page at all.
std::optional<PageAnswer> answer_page_request(std::string_view request_path);

// The content type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// Percent-decoding with invalid UTF-8 replaced by U+FFFD; malformed escapes stay as written.
std::string percent_decode_lossy(std::string_view text);

}  // namespace pelorin::desktop::context
