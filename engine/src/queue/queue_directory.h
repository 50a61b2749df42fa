#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace pelorin::queue {

// The names of the database file and of its lock file (LMDB names that one after the other).
inline constexpr char kDatabaseFileName[] = "queue.redb";
inline constexpr char kLockFileName[] = "queue.redb-lock";

// The queue directory: `data_dir` when set, otherwise the system temporary directory plus
// "pelorin".
std::filesystem::path queue_directory(const std::optional<std::filesystem::path>& data_dir);

// The database file, `queue.redb` in the queue directory (the database reset deletes it).
std::filesystem::path queue_database_path(const std::optional<std::filesystem::path>& data_dir);

// The database's lock file beside it, `queue.redb-lock`.
std::filesystem::path queue_lock_file_path(const std::optional<std::filesystem::path>& data_dir);

// The queue directory, created when missing and held open once it has passed its checks, so
// that the queue's files are opened in that very directory.
//
// The directory holds patient data, and whoever may write into it may plant links that have
// the engine write into other files: it is created private (0700), and refused when another
// user than the engine's (or root) owns it or when group or others may write into it. The
// default directory sits in a place every user of the machine can write to: it must be the
// engine's user's own, no link of another user's, and is made private again should it have
// been opened up.
class QueueDirectory {
 public:
  // Throws pelorin::Error naming the directory when it cannot be created or is refused.
  explicit QueueDirectory(const std::optional<std::filesystem::path>& data_dir);

  // Opens the file `name` of the directory for reading and writing, creating it (0600) when
  // missing, never through a link. Throws pelorin::Error naming the file when it is a link,
  // not a regular file, or owned by another user than the engine's.
  UniqueFd open_file(const std::string& name) const;

  // A path to `name` in this very directory for a library that opens files by name: through
  // the open directory itself where the system offers that (so that renaming the directory's
  // path meanwhile changes nothing), otherwise the plain path.
  std::string pinned_path(const std::string& name) const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace pelorin::queue
