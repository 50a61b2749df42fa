#include "watcher/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

// `folder` opened as a directory handle, refusing a symbolic link in its place.
UniqueFd open_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  const int error = errno;
  struct stat st {};
  if (error == ELOOP || (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    throw Error(folder.string() + " is a symbolic link, not a folder");
  }
  throw os_error(error);
}

// Renames `from` to `name` in `folder` unless that exists; false when it does. Atomic where
// the platform allows it.
bool rename_no_replace(const fs::path& from, int folder, const fs::path& name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // Some file systems do not support the flag; fall through to check-then-rename.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw os_error(errno);
#elif defined(__APPLE__)
  if (::renameatx_np(AT_FDCWD, from.c_str(), folder, name.c_str(), RENAME_EXCL) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != ENOTSUP) throw os_error(errno);
#endif
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::renameat(AT_FDCWD, from.c_str(), folder, name.c_str()) != 0) throw os_error(errno);
  return true;
}

fs::path unique_name(const fs::path& name) {
  auto stem = name.stem().string();
  auto extension = name.extension().string();
  return stem + "-" + hl7_timestamp(now_utc()) + "-" + new_uuid_v4().substr(0, 8) + extension;
}

}  // namespace

void move_replacing(const fs::path& from, const fs::path& folder) {
  const auto target = open_folder(folder);
  if (::renameat(AT_FDCWD, from.c_str(), target.get(), from.filename().c_str()) != 0) {
    throw os_error(errno);
  }
}

fs::path move_keeping_both(const fs::path& from, const fs::path& folder) {
  const auto target = open_folder(folder);
  auto name = from.filename();
  if (rename_no_replace(from, target.get(), name)) return folder / name;
  // A random part makes a clash all but impossible; the retries only guard the "all but".
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = unique_name(from.filename());
    if (rename_no_replace(from, target.get(), name)) return folder / name;
  }
  throw os_error(EEXIST);
}

}  // namespace pelorin::watcher
