/*
 * Asks whether the engine lock of the queue database path inside `queue_dir` is held.
 */
#include "service/queue_lock.h"

#include "queue/engine_lock.h"
#include "queue/queue_directory.h"

namespace pelorin::service {

bool queue_in_use(const std::filesystem::path& queue_dir) {
  return queue::engine_lock_held(queue::queue_database_path(queue_dir));
}

}  // namespace pelorin::service
