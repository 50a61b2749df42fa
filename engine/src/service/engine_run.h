#pragma once

#include "common/shutdown.h"

namespace pelorin::config {
struct Config;
}

namespace pelorin::service {

// Runs the whole engine in this process (see Engine) until `shutdown` fires, then stops it and
// returns once every service has ended and the queue is closed.
//
// Throws pelorin::Error with the start failure's text when the queue, the sinks, the worker
// pool or an enabled listener cannot start; whatever had started is stopped first.
void run_pelorin_service(const config::Config& config, ShutdownSignal shutdown);

}  // namespace pelorin::service
