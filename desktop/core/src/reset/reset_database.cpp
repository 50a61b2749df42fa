/*
 * Resets the embedded engine's queue through the slot. It throws an Error when no engine is
 * stored. Otherwise it holds the slot's lock while the engine resets, printing one line per
 * deleted file and then a success line.
 */
#include "reset/reset_database.h"

#include "common/error.h"
#include "engine_slot/engine_slot.h"
#include "seams/console.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

void reset_pelorin_database(EngineSlot& slot, Console& console) {
  if (slot.empty()) throw Error("Cannot reset database: embedded service not available");
  auto host = slot.lock();  // held until the answer, so two resets never interleave
  host->reset_queue([&](const std::filesystem::path& file) {
    console.print("Database file deleted: " + file.string());
  });
  console.print("Pelorin database reset successfully");
}

}  // namespace pelorin::desktop
