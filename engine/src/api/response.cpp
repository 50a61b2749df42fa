#include "api/response.h"

#include <nlohmann/json.hpp>

namespace pelorin::api {

Response json_response(const nlohmann::json& value, unsigned status) {
  return Response{status, "application/json", value.dump(), {}};
}

Response json_response(const nlohmann::ordered_json& value, unsigned status) {
  return Response{status, "application/json", value.dump(), {}};
}

Response status_response(unsigned status) {
  return Response{status, {}, {}, {}};
}

Response text_response(unsigned status, std::string content_type, std::string body) {
  return Response{status, std::move(content_type), std::move(body), {}};
}

}  // namespace pelorin::api
