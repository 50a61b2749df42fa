#pragma once

#include <cstdint>

namespace pelorin::testing {

// A listener holding a TCP port on every address, as another program would: the given port, or
// a free one.
class ListeningPort {
 public:
  explicit ListeningPort(std::uint16_t port = 0);
  ~ListeningPort();
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelorin::testing
