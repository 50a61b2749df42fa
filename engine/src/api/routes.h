#pragma once

#include "api/router.h"

namespace pelorin::api {

// The handlers behind the API's routes. One left empty answers 501 until it is given.
struct RouteHandlers {
  Handler ready;
  Handler list_messages;
  Handler clear_messages;
  Handler get_message;
  Handler retry_message;
  Handler cancel_message;
  Handler get_stats;
  Handler get_config;
  Handler prometheus_metrics;
};

// The API's ten routes. GET /livez is always answered by health(), on the network thread;
// every other handler runs on the blocking pool.
Router make_router(RouteHandlers handlers);

}  // namespace pelorin::api
