#include "queue/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/error.h"

namespace pelorin::queue {

namespace {

UniqueFd open_database(const std::filesystem::path& database) {
  UniqueFd fd(::open(database.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    throw Error("Failed to open queue database " + database.string() + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

EngineLock::EngineLock(UniqueFd file, const std::filesystem::path& database)
    : fd_(std::move(file)) {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw Error("Queue database " + database.string() +
                " is in use by another Pelorin engine; stop it first");
  }
}

EngineLock::EngineLock(const std::filesystem::path& database)
    : EngineLock(open_database(database), database) {}

EngineLock::~EngineLock() = default;

bool delete_unused_database(const std::filesystem::path& database) {
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno != ELOOP) throw Error(std::strerror(errno));
    // A link in the file's place is no queue of ours: it goes, whatever it points to stays.
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw Error("the queue is in use by another engine");
  }
  const int removed = ::unlink(database.c_str());
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (removed != 0 && error != ENOENT) throw Error(std::strerror(error));
  return removed == 0;
}

bool engine_lock_held(const std::filesystem::path& database) {
  int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  // flock locks belong to the open file, so this probe conflicts with a holder in this process
  // as well as in another.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace pelorin::queue
