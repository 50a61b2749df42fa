#pragma once

#include <filesystem>
#include <optional>

namespace pelorin::queue {

// The queue directory: `data_dir` when set, otherwise the system temporary directory plus
// "pelorin".
std::filesystem::path queue_directory(const std::optional<std::filesystem::path>& data_dir);

// The database file, `queue.redb` in the queue directory (the database reset deletes it).
std::filesystem::path queue_database_path(const std::optional<std::filesystem::path>& data_dir);

// Creates the queue directory with all missing parents; the directory itself is created
// private (0700), as it holds patient data. The default directory sits in a place every user
// of the machine can write to, so it is also refused when another user owns it.
void prepare_queue_directory(const std::optional<std::filesystem::path>& data_dir);

}  // namespace pelorin::queue
