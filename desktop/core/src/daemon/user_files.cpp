/*
 * Finds the user's home folder and writes or deletes job files through plain POSIX calls, so that
 * the mode, symlink handling and flush to disk are set exactly.
 */
#include "daemon/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/error.h"

namespace pelorin::desktop {

std::filesystem::path home_directory() {
  // An empty HOME counts as unset, and the lookup falls through to the password entry.
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return entry->pw_dir;
  throw Error("Unable to locate home directory");
}

void write_job_file(const std::filesystem::path& file, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw Error(ec.message());
  // O_NOFOLLOW refuses a symlink at the final name; the 0644 passed here applies only on creation
  // and is narrowed by the umask.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Error(std::strerror(errno));
  std::string error;
  // fchmod also sets the mode on an existing file; if it fails, the writes are skipped but the
  // descriptor is still closed.
  if (::fchmod(fd, 0644) != 0) error = std::strerror(errno);
  std::size_t written = 0;
  // write may take fewer bytes than it was given, so the loop carries on from the offset and
  // retries on EINTR.
  while (error.empty() && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  // close runs on every path; its error is reported only when nothing failed before it.
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) throw Error(error);
}

void remove_job_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) throw Error(std::strerror(errno));
}

}  // namespace pelorin::desktop
