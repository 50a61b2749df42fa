/*
 * Gathers the engine's queue files, its per-user queue folder and the inbox's outcome folders.
 * Each one still open to group or others is narrowed to owner-only. One INFO line names every
 * narrowed entry in a field of its own. narrow() checks and changes the mode on a descriptor
 * opened without following links, so the check and the change hit the same object.
 */
#include "service/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "queue/queue_directory.h"
#include "service/user_dirs.h"
#include "watcher/file_watcher.h"

namespace pelorin::service {
namespace {

namespace fs = std::filesystem;

enum class Kind { File, Folder };

// Keeps only permission bits, as four octal digits: mode 0100644 gives "0644".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Narrows one of the engine's own files or folders, opened without following a link so that
// the mode changed is the one of what was looked at.
std::optional<std::string> narrow(const fs::path& path, Kind kind) {
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == Kind::Folder ? O_DIRECTORY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  // A missing path, a link, or a non-directory asked for as Folder fails here and is skipped
  // without a log line.
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  // Another user's file or folder is skipped.
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
  // Only regular files with a single name qualify, since a mode change would also reach every
  // other hard link.
  if (kind == Kind::File && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) return std::nullopt;
  // Already closed to group and others: left as is and not reported.
  if ((info.st_mode & 077) == 0) return std::nullopt;
  const mode_t narrowed = kind == Kind::File ? 0600 : 0700;
  if (::fchmod(fd.get(), narrowed) != 0) {
    log::logger(log::Target::Host)
        .warn(log::with_fields("Failed to make a file private",
                               {{"path", path.string()}, {"error", std::strerror(errno)}}));
    return std::nullopt;
  }
  return path.string() + " " + octal(info.st_mode) + "->" + octal(narrowed);
}

// The per-user queue folder is the engine's own; one the user named is not.
bool is_own_queue_folder(const fs::path& dir) {
  // Without a home folder there is no per-user queue folder, so no configured folder counts as the
  // engine's own.
  auto dirs = find_user_dirs();
  return dirs && dir.lexically_normal() == dirs->queue_dir().lexically_normal();
}

}  // namespace

std::vector<std::string> narrow_own_files(const config::Config& config) {
  struct Own {
    std::string_view name;  // the field that names it in the log line
    fs::path path;
    Kind kind;
  };
  std::vector<Own> own;
  const auto& data_dir = config.redb.data_dir;
  if (data_dir && is_own_queue_folder(*data_dir)) {
    own.push_back({"queue_folder", *data_dir, Kind::Folder});
  }
  own.push_back({"database", queue::queue_database_path(data_dir), Kind::File});
  own.push_back({"lock_file", queue::queue_lock_file_path(data_dir), Kind::File});
  if (config.watcher.enabled && config.watcher.directory) {
    const auto& inbox = *config.watcher.directory;
    own.push_back({"processed", watcher::FileWatcher::processed_folder(inbox), Kind::Folder});
    own.push_back({"failed", watcher::FileWatcher::failed_folder(inbox), Kind::Folder});
  }

  std::vector<std::string> narrowed;
  std::string line = "Made private what an older version left open to other users";
  for (const auto& entry : own) {
    auto done = narrow(entry.path, entry.kind);
    if (!done) continue;
    // Each narrowed entry adds a field, named after it, to the same line.
    line = log::with_fields(line, {{entry.name, *done}});
    narrowed.push_back(std::move(*done));
  }
  if (!narrowed.empty()) log::logger(log::Target::Host).info(line);
  return narrowed;
}

}  // namespace pelorin::service
