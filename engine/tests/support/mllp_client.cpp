/*
 * Test helpers for talking raw TCP to an MLLP server. socket_address turns a numeric host into a
 * socket address, and connect_to makes and connects a socket, bound to a source address when one
 * is given. MllpClient owns the resulting descriptor, passes it on when moved and closes it once.
 * Sends loop over short writes, and reads poll against one deadline so that no call blocks past
 * its timeout. connection_refused reuses connect_to to probe whether anything still listens.
 */
#include "support/mllp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pelorin::testing {
namespace {

// The socket address of a numeric IPv4 or IPv6 address and a port; its length.
socklen_t socket_address(const std::string& host, std::uint16_t port, sockaddr_storage& address) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  throw std::runtime_error("not a numeric address: " + host);
}

// Opens a socket connected to host:port, from `source` when given; -1 with errno set on
// failure.
int connect_to(const std::string& host, std::uint16_t port, const std::string& source = {}) {
  sockaddr_storage address{};
  const socklen_t length = socket_address(host, port, address);
  // The socket family follows the parsed address, so an IPv6 host gets an IPv6 socket.
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage local{};
  if (!source.empty() &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), socket_address(source, 0, local)) != 0) {
    // errno is saved because close may change it, and callers report strerror(errno) or test it
    // for ECONNREFUSED.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

std::string mllp_frame(std::string_view text) {
  // The text is copied as is, so text that itself holds 0x1C 0x0D ends the frame early.
  std::string frame = "\x0B";
  frame += text;
  frame += "\x1C\x0D";
  return frame;
}

MllpClient::MllpClient(const std::string& host, std::uint16_t port) : fd_(connect_to(host, port)) {
  if (fd_ < 0) {
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) +
                             " failed: " + std::strerror(errno));
  }
}

MllpClient::MllpClient(const std::string& host, std::uint16_t port, const std::string& source)
    : fd_(connect_to(host, port, source)) {
  if (fd_ < 0) {
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " from " + source +
                             " failed: " + std::strerror(errno));
  }
}

MllpClient::~MllpClient() {
  close();
}

// The moved-from object keeps -1, so its destructor closes nothing.
MllpClient::MllpClient(MllpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MllpClient& MllpClient::operator=(MllpClient&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this step from closing the descriptor that is about to be kept.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool MllpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return (EPIPE) instead of SIGPIPE,
    // so send reports false rather than ending the test process.
    auto written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // After a short write, the sent prefix is dropped and the rest is written on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

MllpClient::Reply MllpClient::read_until_closed(std::chrono::milliseconds timeout) {
  Reply reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (true) {
    // The time left is recomputed on every pass. Example: with a 100 ms timeout and data at 30 ms,
    // the next poll waits at most about 70 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out or a poll error returns what was read so far, with closed still false.
    if (ready <= 0) return reply;
    auto got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // end of stream, or a reset: either way the server is gone
      reply.closed = true;
      // EINTR is already retried above, so any negative recv result, such as ECONNRESET, is
      // reported as a reset.
      reply.reset = got < 0;
      return reply;
    }
    reply.bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool MllpClient::readable_within(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // POLLIN is also raised at end of stream, so a peer that has closed counts as readable.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// The peer sees end of stream while this side can still read the answer.
void MllpClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void MllpClient::close() {
  // fd_ becomes -1 before the close, so a second close() or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::uint16_t MllpClient::local_port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname filled in the family, which chooses between the IPv6 and IPv4 port fields.
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool connection_refused(const std::string& host, std::uint16_t port) {
  int fd = connect_to(host, port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Any other failure, such as a time-out or an unreachable network, gives false. A non-numeric
  // host throws from socket_address instead.
  return errno == ECONNREFUSED;
}

}  // namespace pelorin::testing
