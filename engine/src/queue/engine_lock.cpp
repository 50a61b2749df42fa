#include "queue/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace pelorin::queue {

EngineLock::EngineLock(const std::filesystem::path& database) {
  fd_ = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw Error("Failed to open queue database " + database.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    throw Error("Queue database " + database.string() +
                " is in use by another Pelorin engine; stop it first");
  }
}

EngineLock::~EngineLock() {
  ::close(fd_);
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
