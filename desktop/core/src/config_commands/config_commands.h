#pragma once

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
void save_pelorin_configuration(const nlohmann::json& config, ServiceMode mode,
                                ConfigSaver& saver);

// {"pelorin_api_url": ""} while the engine's REST API is on the page's default address,
// otherwise the running engine's address.
nlohmann::json get_runtime_config(const EngineSlot& slot);

}  // namespace pelorin::desktop
