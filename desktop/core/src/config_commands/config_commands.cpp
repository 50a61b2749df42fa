/*
 * Implements the configuration commands: reading the running engine's configuration from the slot,
 * handing the page's object to the saver, and answering the engine's REST address once start-up
 * has stored its slot. In External mode reading gives a fixed placeholder and saving is refused.
 */
#include "config_commands/config_commands.h"

#include "common/error.h"
#include "config/json_form.h"
#include "config_commands/config_saver.h"
#include "engine_slot/engine_slot.h"
#include "engine_slot/slot_waits.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

nlohmann::json get_pelorin_configuration(ServiceMode mode, EngineSlot& slot) {
  // The placeholder is returned without looking at the slot, so it answers even before start-up
  // stores one.
  if (mode == ServiceMode::External) {
    return {{"msh_overrides", nlohmann::json::object()},
            {"sinks", nlohmann::json::array()},
            {"tcp", {{"enabled", true}, {"host", "0.0.0.0"}, {"port", 7700}}},
            {"watcher", {{"enabled", false}}}};
  }
  if (slot.empty()) throw Error("Embedded service not available");
  auto host = slot.lock();
  // A slot that is filled but whose lock yields nothing is reported with the same text as an empty
  // one.
  if (!host) throw Error("Embedded service not available");
  try {
    return config::to_ipc_json(host->engine_config());
  } catch (const std::exception& e) {
    // Serialization failures are rethrown as Error so the page sees one prefixed text.
    throw Error(std::string("Failed to serialize config: ") + e.what());
  }
}

void save_pelorin_configuration(const nlohmann::json& config, ServiceMode mode,
                                ConfigSaver& saver) {
  if (mode == ServiceMode::External) {
    // Deliberate: the product's refusal word for word, its TODO note included.
    throw Error(
        "Configuration save not supported in external mode (TODO: implement external mode "
        "support)");
  }
  saver.save(config);
}

nlohmann::json runtime_config(const EngineSlot& slot) {
  return {{"pelorin_api_url", slot.api_url()}};
}

void get_runtime_config(const EngineSlot& slot, SlotWaits& waits, Responder respond) {
  // The slot is captured by reference, so it must outlive the wait; `stored` is false when the
  // wait runs out before start-up stores the slot.
  waits.add([&slot, respond = std::move(respond)](bool stored) {
    respond(stored ? CommandResult::success(runtime_config(slot))
                   : CommandResult::failure("The engine is still starting"));
  });
}

}  // namespace pelorin::desktop
