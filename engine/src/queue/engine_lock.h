#pragma once

#include <filesystem>

#include "common/unique_fd.h"

namespace pelorin::queue {

// The exclusive lock an open queue holds on its database file. LMDB lets several processes
// share one file; two engines sharing a queue would deliver every message twice, so only one
// may have it open.
class EngineLock {
 public:
  // Locks `file`, the open database file `database`. Throws pelorin::Error "Queue database
  // {path} is in use by another Pelorin engine; stop it first" when another holder has it.
  EngineLock(UniqueFd file, const std::filesystem::path& database);
  // Opens `database` (creating it, 0600; never through a link) and locks it.
  explicit EngineLock(const std::filesystem::path& database);
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  UniqueFd fd_;
};

// Deletes `database` while holding its lock, so no engine can open it between the look and the
// deletion. False when there is no file. Throws pelorin::Error "the queue is in use by another
// engine" while an open queue (in this process or another) holds it, or with the system's text
// when it cannot be deleted.
bool delete_unused_database(const std::filesystem::path& database);

// True while an open queue, in this process or another, holds the lock of `database`; false
// when the file does not exist or nobody holds it. A file that cannot be opened to look
// counts as in use. (Looking takes a shared lock for an instant, so an engine opening the
// queue at that very instant is refused as if it were in use.)
bool engine_lock_held(const std::filesystem::path& database);

}  // namespace pelorin::queue
