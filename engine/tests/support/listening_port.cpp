/*
 * Holds a TCP port on every IPv4 address with a real listening socket, so a test can see how the
 * code under test copes with a port that is already taken. The socket stays open until the
 * destructor closes it.
 */
#include "support/listening_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace pelorin::testing {

ListeningPort::ListeningPort(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  // When 0 was asked for, getsockname reports the port the system chose.
  port_ = ntohs(address.sin_port);
}

ListeningPort::~ListeningPort() {
  ::close(fd_);
}

}  // namespace pelorin::testing
