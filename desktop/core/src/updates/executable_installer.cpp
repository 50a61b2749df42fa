/*
 * Finds the running binary through /proc/self/exe and swaps in new content with one rename. The
 * resolved target must be a regular file, and both it and its folder must be writable. A hidden
 * temporary file in the same folder is written, given the permission bits, flushed and renamed
 * over the target. Any failure after the temporary file exists removes it and throws.
 */
#include "updates/executable_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace pelorin::desktop {

std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the application's executable: " + ec.message());
  return path;
}

void replace_executable(const std::filesystem::path& target, std::string_view content) {
  std::error_code ec;
  // Resolving the path means a symlinked target replaces the file it points to, and the link
  // itself stays.
  const auto resolved = std::filesystem::canonical(target, ec);
  if (ec) throw Error("Cannot find " + target.string() + ": " + ec.message());
  const auto folder = resolved.parent_path();
  struct stat old {};
  if (::stat(resolved.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    throw Error(resolved.string() + " is not a regular file");
  if (::access(folder.c_str(), W_OK) != 0 || ::access(resolved.c_str(), W_OK) != 0)
    throw Error(
        "Cannot install the update: " + resolved.string() +
        " is not writable by this user; install the new version by hand or ask an administrator");

  std::string name = ".";
  name += resolved.filename().string();
  // Same folder as the target, so the rename stays on one filesystem; mkstemp turns the XXXXXX
  // into a unique suffix.
  name += ".update-XXXXXX";
  std::string temp = (folder / name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw Error("Cannot install the update: " + std::string(std::strerror(errno)));
  std::string error;
  std::size_t written = 0;
  // Short writes loop until all is written; EINTR retries without setting an error.
  while (error.empty() && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno != EINTR) error = std::strerror(errno);
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  if (error.empty() && ::fchmod(fd, old.st_mode & 07777) != 0) error = std::strerror(errno);
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && ::rename(temp.c_str(), resolved.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(temp.c_str());
    throw Error("Cannot install the update: " + error);
  }
  // The rename is durable once the folder is flushed.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace pelorin::desktop
