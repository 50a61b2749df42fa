#include "reset/reset_database.h"

#include <system_error>

#include "common/error.h"
#include "engine_slot/engine_slot.h"
#include "queue/queue_directory.h"
#include "seams/console.h"
#include "service/embedded_service.h"
#include "service/queue_lock.h"

namespace pelorin::desktop {

void reset_pelorin_database(EngineSlot& slot, Console& console) {
  namespace fs = std::filesystem;
  if (slot.empty()) throw Error("Cannot reset database: embedded service not available");
  auto host = slot.lock();  // held until the answer, so two resets never interleave

  if (!host->stop()) {
    throw Error("Failed to delete database file: engine did not stop within 10 seconds");
  }
  const auto& data_dir = host->engine_config().redb.data_dir;
  auto database = queue::queue_database_path(data_dir);
  if (service::queue_in_use(queue::queue_directory(data_dir))) {
    throw Error("Failed to delete database file: the queue is in use by another engine");
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(database, ec))) {
    if (!fs::remove(database, ec) || ec) {
      throw Error("Failed to delete database file: " + ec.message());
    }
    console.print("Database file deleted: " + database.string());
  }
  try {
    host->start();
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to restart service: ") + e.what());
  }
  console.print("Pelorin database reset successfully");
}

}  // namespace pelorin::desktop
