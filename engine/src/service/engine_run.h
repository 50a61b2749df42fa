#pragma once

#include "common/shutdown.h"

namespace pelorin::config {
struct Config;
}

namespace pelorin::service {

// Runs the whole engine in this process: metrics, the uptime reporter, the queue, the sinks,
// the worker pool and - each as its configuration enables it - the MLLP listener, the inbox
// watcher and the REST API, every service with a shutdown signal of its own. Blocks until
// `shutdown` fires, then stops every service and waits at most 30 s for them.
//
// Throws pelorin::Error when the queue or the sinks cannot be set up (nothing else has been
// started then). A service that fails later is logged and the others run on.
void run_pelorin_service(const config::Config& config, ShutdownSignal shutdown);

}  // namespace pelorin::service
