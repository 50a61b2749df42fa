#include "api/response.h"

#include <nlohmann/json.hpp>

namespace pelorin::api {

// Stored texts are valid UTF-8 already; should one not be, a replacement character is better
// than failing the whole answer.
Response json_response(const nlohmann::json& value, unsigned status) {
  return json_text_response({value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
                            status);
}

Response json_response(const nlohmann::ordered_json& value, unsigned status) {
  return json_text_response(
      {value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}, status);
}

Response json_text_response(std::vector<std::string> json, unsigned status) {
  return Response{status, "application/json", std::move(json), {}};
}

Response status_response(unsigned status) {
  return Response{status, {}, {}, {}};
}

Response text_response(unsigned status, std::string content_type, std::string body) {
  return Response{status, std::move(content_type), {std::move(body)}, {}};
}

}  // namespace pelorin::api
