/*
 * Locates and prepares the directory that holds the queue database, and opens files there only
 * through a descriptor held on it. The constructor creates the directory under one of two rule
 * sets (the default under the temporary directory, or a configured path), opens it, and checks
 * owner and mode on the opened descriptor. open_file and pinned_path then work relative to that
 * descriptor, so the checks apply to what is later opened.
 */
#include "queue/queue_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/error.h"

namespace pelorin::queue {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, int error) {
  throw Error(what + ": " + std::strerror(error));
}

[[noreturn]] void refuse(const fs::path& dir, std::string_view why) {
  throw Error("Queue directory " + dir.string() + " " + std::string(why) +
              "; refusing to keep messages there");
}

[[noreturn]] void refuse_file(const fs::path& file, std::string_view why) {
  throw Error("Queue file " + file.string() + " " + std::string(why) + "; refusing to use it");
}

// mkdir tolerates an existing entry, so lstat then checks the entry itself rather than its target:
// a link that another user planted fails the owner test even when it leads to a directory of ours.
void create_default_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec)
    throw Error("Failed to create directory " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("Failed to create queue directory " + dir.string(), errno);
  }
  // The place is everybody's: even a link to a directory of ours must be our own link.
  struct stat link_info {};
  if (::lstat(dir.c_str(), &link_info) != 0)
    fail("Failed to inspect queue directory " + dir.string(), errno);
  if (link_info.st_uid != ::geteuid()) refuse(dir, "is owned by another user");
}

// Parent creation runs only when the path has a parent; its failure skips mkdir and is reported
// through the same error_code as a mkdir failure, with EEXIST tolerated.
void create_configured_directory(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::system_category());
  }
  if (ec) throw Error("Failed to create queue directory " + dir.string() + ": " + ec.message());
}

}  // namespace

fs::path queue_directory(const std::optional<fs::path>& data_dir) {
  if (data_dir) return *data_dir;
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) throw Error("Failed to find the system temporary directory: " + ec.message());
  return tmp / "pelorin";
}

fs::path queue_database_path(const std::optional<fs::path>& data_dir) {
  return queue_directory(data_dir) / kDatabaseFileName;
}

fs::path queue_lock_file_path(const std::optional<fs::path>& data_dir) {
  return queue_directory(data_dir) / kLockFileName;
}

QueueDirectory::QueueDirectory(const std::optional<fs::path>& data_dir)
    : path_(queue_directory(data_dir)), fd_(-1) {
  if (!path_.has_filename()) path_ = path_.parent_path();  // "/data/queue/" names "/data/queue"
  if (data_dir) {
    create_configured_directory(path_);
  } else {
    create_default_directory(path_);
  }
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd_.get() < 0) {
    // Because mkdir accepts an existing entry, a plain file at the path is first caught here as
    // ENOTDIR.
    if (errno == ENOTDIR) {
      if (!data_dir) throw Error("Queue directory " + path_.string() + " is not a directory");
      fail("Failed to create queue directory " + path_.string(), ENOTDIR);
    }
    fail("Failed to open queue directory " + path_.string(), errno);
  }
  // What is checked from here on is the directory now held open, wherever its path leads later.
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0)
    fail("Failed to inspect queue directory " + path_.string(), errno);
  const auto me = ::geteuid();
  if (info.st_uid != me && (!data_dir || info.st_uid != 0))
    refuse(path_, "is owned by another user");
  if (!data_dir) {
    // Any group or other bit, e.g. mode 0755, turns the default directory back to 0700; a
    // configured one is refused only for group or other write, so 0755 passes and 0775 throws.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd_.get(), 0700) != 0) {
      fail("Failed to make queue directory " + path_.string() + " private", errno);
    }
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(path_, "can be written by other users");
  }
}

UniqueFd QueueDirectory::open_file(const std::string& name) const {
  const auto file = path_ / name;
  // Opening relative to the held descriptor keeps the file inside the checked directory even if
  // its path is later replaced; O_NOFOLLOW makes a link as the last component fail with ELOOP.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) refuse_file(file, "is a symbolic link");
    fail("Failed to open queue database " + file.string(), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("Failed to inspect queue file " + file.string(), errno);
  if (!S_ISREG(info.st_mode)) refuse_file(file, "is not a regular file");
  if (info.st_uid != ::geteuid()) refuse_file(file, "is owned by another user");
  return fd;
}

std::string QueueDirectory::pinned_path(const std::string& name) const {
#if defined(__linux__)
  // The open directory's own entry in /proc, when it leads to that very directory.
  const std::string through = "/proc/self/fd/" + std::to_string(fd_.get());
  struct stat seen {};
  struct stat held {};
  // The /proc entry is used only when it resolves to the same device and inode as the held
  // descriptor; otherwise the plain path is returned.
  if (::stat(through.c_str(), &seen) == 0 && ::fstat(fd_.get(), &held) == 0 &&
      seen.st_dev == held.st_dev && seen.st_ino == held.st_ino) {
    return through + "/" + name;
  }
#endif
  return (path_ / name).string();
}

}  // namespace pelorin::queue
