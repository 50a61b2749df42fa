/*
 * A tiny loopback HTTP server on a port the kernel picks. It answers each request with a fixed
 * status, or holds the connection open unanswered when built with kNeverAnswer. It serves on its
 * own thread and polls in 20 ms steps so the destructor's stopping_ flag is seen quickly.
 */
#include "support/livez_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::desktop::testing {

LivezStub::LivezStub(int status) : status_(status) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed port lets the kernel choose one, and getsockname reads it back into port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("stub cannot listen");
  port_ = ntohs(address.sin_port);
  // The thread starts only after port_ is set and the socket listens.
  thread_ = std::thread([this] { serve(); });
}

LivezStub::~LivezStub() {
  // The serving loop notices the flag within one 20 ms poll, so join() does not wait long.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void LivezStub::serve() {
  std::vector<int> held;
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the request head (small and sent at once by the probe).
    std::string request;
    char buffer[1024];
    // Reading stops at the blank line that ends the head, after 1 s without data, or at end of
    // stream; the request is counted in every case.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd r{client, POLLIN, 0};
      if (::poll(&r, 1, 1000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (status_ == kNeverAnswer) {
      // Held connections stay open until serve() ends, so the client waits for an answer that
      // never comes.
      held.push_back(client);
      continue;
    }
    // The body "ok" is exactly the 2 bytes that Content-Length announces.
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                               " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    [[maybe_unused]] auto n = ::write(client, answer.data(), answer.size());
    ::close(client);
  }
  for (int fd : held) ::close(fd);
}

}  // namespace pelorin::desktop::testing
