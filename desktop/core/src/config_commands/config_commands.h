#pragma once

#include <nlohmann/json.hpp>

#include "commands/command_result.h"
#include "startup/service_mode.h"

namespace pelorin::desktop {

class EngineSlot;
class SlotWaits;
class ConfigSaver;

// The configuration the running engine was started with, in the IPC form (secrets in clear);
// in External mode a fixed placeholder. Throws "Embedded service not available" when the slot
// is empty.
nlohmann::json get_pelorin_configuration(ServiceMode mode, EngineSlot& slot);

// Saves the page's configuration object; refused in External mode.
void save_pelorin_configuration(const nlohmann::json& config, ServiceMode mode, ConfigSaver& saver);

// {"pelorin_api_url": address} of a stored slot: the running engine's REST address as a
// literal, "" when no engine runs.
nlohmann::json runtime_config(const EngineSlot& slot);

// Answers runtime_config() once the start-up task has stored its result, so the page never
// takes the address of an engine that is still starting; refuses "The engine is still
// starting" when the wait of `waits` runs out first (the page asks again). Returns at once:
// the call waits in `waits`, beside every other.
void get_runtime_config(const EngineSlot& slot, SlotWaits& waits, Responder respond);

}  // namespace pelorin::desktop
