#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "startup/service_mode.h"

namespace pelorin::desktop {

class EngineSlot;
class ConfigSaver;

// The configuration the running engine was started with, in the IPC form (secrets in clear);
// in External mode a fixed placeholder. Throws "Embedded service not available" when the slot
// is empty.
nlohmann::json get_pelorin_configuration(ServiceMode mode, EngineSlot& slot);

// Saves the page's configuration object; refused in External mode.
void save_pelorin_configuration(const nlohmann::json& config, ServiceMode mode, ConfigSaver& saver);

// {"pelorin_api_url": address}: the running engine's REST address as a literal, "" when no
// engine runs. Waits at most `wait` for the start-up task to have stored its result, so the
// page never takes the address of an engine that is still starting; throws "The engine is
// still starting" when that wait runs out (the page asks again).
nlohmann::json get_runtime_config(const EngineSlot& slot, std::chrono::milliseconds wait);

}  // namespace pelorin::desktop
