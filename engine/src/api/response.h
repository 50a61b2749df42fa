#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::api {

// A handler's answer. The server adds Content-Length, Connection and the cross-origin headers.
struct Response {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  // The body: its chunks, sent one after another. Most answers are one chunk; a large one comes
  // in many (body_chunks.h) so that it is never joined into one text.
  std::vector<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

// `value` as compact JSON, content type "application/json".
Response json_response(const nlohmann::json& value, unsigned status = 200);
// Keeps the keys in the order they were inserted, as the API's records need.
Response json_response(const nlohmann::ordered_json& value, unsigned status = 200);
// JSON already written (in one chunk or several), content type "application/json".
Response json_text_response(std::vector<std::string> json, unsigned status = 200);
// A bare status with an empty body and no content type.
Response status_response(unsigned status);
// `body` as is, with the given content type ("text/plain; version=0.0.4").
Response text_response(unsigned status, std::string content_type, std::string body);

}  // namespace pelorin::api
