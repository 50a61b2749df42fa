#pragma once

#include <string_view>

namespace pelorin::service {

// Where an engine run stands. A run goes Starting -> Ready -> Stopping -> Stopped; a start
// that fails goes Starting -> Failed -> Stopping -> Stopped (what it had started is taken
// down again); a stop asked for while starting goes Starting -> Stopping -> Stopped.
enum class EngineState { Starting, Ready, Failed, Stopping, Stopped };

// "starting", "ready", "failed", "stopping", "stopped".
std::string_view engine_state_name(EngineState state);

}  // namespace pelorin::service
