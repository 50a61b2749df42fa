#include "service/preflight.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace pelorin::service {
namespace {

// Binds a listener as the engine's own listeners do (address reuse on), so that
// connections lingering in TIME_WAIT do not count as the port being taken.
std::string try_bind(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  auto service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string error = "no address to bind";
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (!bound) error = std::strerror(errno);
    ::close(fd);
    if (bound) {
      error.clear();
      break;
    }
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace

bool is_port_available(const std::string& host, std::uint16_t port) {
  auto error = try_bind(host, port);
  if (error.empty()) {
    log::logger(log::Target::Host).info("✓ Port {} is available", port);
    return true;
  }
  log::logger(log::Target::Host).warn("✗ Port {} is not available: {}", port, log::bounded(error));
  return false;
}

void validate_directory_access(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(dir, ec)) || ec)
    throw Error("Directory does not exist: " + dir.string());

  // A new file of a name nobody can have planted, never through a link: whoever may write
  // into the inbox must not be able to have us write into any other file.
  const auto probe = dir / (".pelorin_access_test-" + new_uuid_v4());
  std::string error;
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = std::strerror(errno);
  } else {
    if (::write(fd.get(), "test", 4) != 4) error = std::strerror(errno);
    ::unlink(probe.c_str());
  }
  if (!error.empty()) throw Error("Directory '" + dir.string() + "' is not writable: " + error);
  log::logger(log::Target::Host).info("✓ Directory is writable: {}", dir.string());
}

}  // namespace pelorin::service
