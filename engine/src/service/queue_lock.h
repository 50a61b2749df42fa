#pragma once

#include <filesystem>

namespace pelorin::service {

// True while some engine (this process or another) holds the lock of the queue file in
// `queue_dir`, that is, while a run could still write it. False when no queue file exists.
// The database reset asks this before it deletes the file.
bool queue_in_use(const std::filesystem::path& queue_dir);

}  // namespace pelorin::service
