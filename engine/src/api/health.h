#pragma once

#include "api/request.h"
#include "api/response.h"

namespace pelorin::api {

// GET /livez: {"status":"healthy","version":"0.1.1","uptime_seconds":0}. It answers whenever
// the server runs and measures nothing, so it never blocks.
Response health(const Request& request);

}  // namespace pelorin::api
