#pragma once

#include "api/request_observer.h"

namespace pelorin::api {

// Server hooks that keep the HTTP metrics: every answered request in
// pelorin_http_requests_total and pelorin_http_request_duration_seconds by route pattern
// (requests that matched no route as "unmatched"; methods outside the known set as "OTHER"),
// and open connections in pelorin_http_connections_active. A scrape of GET /metrics that
// succeeded has recorded itself already and is left out here.
ServerHooks http_metrics_hooks();

}  // namespace pelorin::api
