#include "api/http_metrics.h"

#include "api/request.h"
#include "metrics/metrics.h"

namespace pelorin::api {

ServerHooks http_metrics_hooks() {
  ServerHooks hooks;
  hooks.on_request = [](const RequestRecord& record) {
    if (record.route == "/metrics" && record.status == 200) return;
    // Labels come from fixed sets only: a raw path or method per request would grow the
    // registry without bound.
    std::string_view endpoint = record.route.empty() ? "unmatched" : record.route;
    std::string_view method = method_name(parse_method(record.method));
    metrics::record_http_request(endpoint, method, static_cast<std::uint16_t>(record.status));
    metrics::record_http_request_duration(endpoint, method, record.duration);
  };
  hooks.on_connection = [](std::int64_t delta) { metrics::http_connections_active().add(delta); };
  return hooks;
}

}  // namespace pelorin::api
