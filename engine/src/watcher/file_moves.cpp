#include "watcher/file_moves.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

// Renames unless `to` exists; false when it does. Atomic where the platform allows it.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // Some file systems do not support the flag; fall through to check-then-rename.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw os_error(errno);
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != ENOTSUP) throw os_error(errno);
#endif
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno);
  return true;
}

fs::path unique_name(const fs::path& name) {
  auto stem = name.stem().string();
  auto extension = name.extension().string();
  return stem + "-" + hl7_timestamp(now_utc()) + "-" + new_uuid_v4().substr(0, 8) + extension;
}

}  // namespace

void move_replacing(const fs::path& from, const fs::path& folder) {
  auto to = folder / from.filename();
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno);
}

fs::path move_keeping_both(const fs::path& from, const fs::path& folder) {
  auto to = folder / from.filename();
  if (rename_no_replace(from, to)) return to;
  // A random part makes a clash all but impossible; the retries only guard the "all but".
  for (int attempt = 0; attempt < 8; ++attempt) {
    to = folder / unique_name(from.filename());
    if (rename_no_replace(from, to)) return to;
  }
  throw os_error(EEXIST);
}

}  // namespace pelorin::watcher
