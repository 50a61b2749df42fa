#pragma once

#include <cstdint>

#include "api/api_state.h"
#include "api/request.h"
#include "api/response.h"
#include "api/routes.h"

// The REST handlers behind the API's routes (GET /livez is health() in health.h). Each takes
// the shared state and the request and answers a JSON record, the metrics text or a bare
// status. Those that call the queue block: the router runs them on the blocking pool.
namespace pelorin::api {

// GET /readyz: 200 {"status":"ready","checks":{"database":"ok","workers":"ok"}} once a read of
// the queue succeeds; otherwise 503 with "not ready" and the failing check's error.
Response ready(const ApiState& state, const Request& request);
// The most records one GET /api/messages answers; a larger `limit` is taken as this.
inline constexpr std::uint64_t kMaxListLimit = 1000;

// GET /api/messages?state=&limit=&offset=: a page of records (newest first, at most
// kMaxListLimit) and the number of records that match the state filter. 400 for an invalid
// query.
Response list_messages(const ApiState& state, const Request& request);
// POST /api/messages/clear: removes every record, answers how many there were.
Response clear_messages(const ApiState& state, const Request& request);
// GET /api/messages/:id: the record, or 404.
Response get_message(const ApiState& state, const Request& request);
// POST /api/messages/:id/retry: back to Pending with no attempts; 404 for an unknown id.
Response retry_message(const ApiState& state, const Request& request);
// DELETE /api/messages/:id: Cancelled; 404 for an unknown id.
Response cancel_message(const ApiState& state, const Request& request);
// GET /api/stats: the number of records in each state.
Response get_stats(const ApiState& state, const Request& request);
// GET /api/config: the running configuration, every webhook secret written as null.
Response get_config(const ApiState& state, const Request& request);
// GET /metrics: the Prometheus text; then records this scrape in the HTTP request metrics, so
// a scrape shows the scrapes before it and never itself.
Response prometheus_metrics(const Request& request);

// Every handler above bound to `state`, ready for make_router().
RouteHandlers route_handlers(ApiState state);

}  // namespace pelorin::api
