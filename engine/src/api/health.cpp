#include "api/health.h"

#include <nlohmann/json.hpp>

namespace pelorin::api {

Response health(const Request&) {
  // The answer never changes: build its text once.
  static const std::string body =
      nlohmann::ordered_json{
          {"status", "healthy"},
          {"version", PELORIN_VERSION},
          {"uptime_seconds", 0},
      }
          .dump();
  return json_text_response({body});
}

}  // namespace pelorin::api
