#pragma once

#include <memory>
#include <vector>

#include "worker/sink.h"

namespace pelorin::config {
struct SinkConfig;
}

namespace pelorin::worker {

// One shared sink per configuration entry, in the same order. The first entry that cannot be
// built ends the call with its error ("Failed to create HTTP client" for a webhook).
std::vector<std::shared_ptr<Sink>> create_sinks(const std::vector<config::SinkConfig>& configs);

}  // namespace pelorin::worker
