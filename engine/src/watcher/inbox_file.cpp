#include "watcher/inbox_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace pelorin::watcher {
namespace {

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

FileStamp stamp_from(const struct stat& st) {
#if defined(__APPLE__)
  auto mtime = st.st_mtimespec;
#else
  auto mtime = st.st_mtim;
#endif
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec};
}

Error too_large(std::uint64_t max_size) {
  return Error("File exceeds the maximum size of " + std::to_string(max_size) + " bytes");
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

InboxFile read_inbox_file(const std::filesystem::path& path, std::uint64_t max_size) {
  // Non-blocking open: a FIFO dropped into the inbox must not hang the reader. No link is
  // followed: whoever may drop files could otherwise have us read any file we can.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw Error("Not a regular file: a symbolic link is never read");
    throw os_error(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  // Only the owner can change the mode; for a file someone else owns, the engine's own 0700
  // folders keep it private instead.
  if ((st.st_mode & 0177) != 0) (void)::fchmod(fd.get(), st.st_mode & 0600);
  if (!S_ISREG(st.st_mode)) throw Error("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_size) throw too_large(max_size);

  InboxFile file{std::string(), stamp_from(st)};
  // One byte more than the file holds, so the end is seen without growing the buffer.
  file.text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // The file may still grow past its stat size; read on until the end, up to the limit.
    if (used == file.text.size()) {
      if (used > max_size) throw too_large(max_size);
      file.text.resize(std::min<std::uint64_t>(max_size + 1, used + 64 * 1024));
      if (used == file.text.size()) throw too_large(max_size);
    }
    ssize_t n = ::read(fd.get(), file.text.data() + used, file.text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  file.text.resize(used);
  if (!is_valid_utf8(file.text)) throw Error("File is not valid UTF-8");
  return file;
}

}  // namespace pelorin::watcher
