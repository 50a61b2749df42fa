/*
 * Gives each engine state its lowercase name.
 */
#include "service/engine_state.h"

namespace pelorin::service {

std::string_view engine_state_name(EngineState state) {
  switch (state) {
    case EngineState::Starting:
      return "starting";
    case EngineState::Ready:
      return "ready";
    case EngineState::Failed:
      return "failed";
    case EngineState::Stopping:
      return "stopping";
    case EngineState::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the five enumerators, such as one made by a cast.
  return "unknown";
}

}  // namespace pelorin::service
