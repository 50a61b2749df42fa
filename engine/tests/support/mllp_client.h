#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::testing {

// The bytes of one MLLP frame: 0x0B, the text, 0x1C, 0x0D.
std::string mllp_frame(std::string_view text);

// A plain blocking TCP client for talking MLLP to a server under test; it speaks raw bytes so
// that tests can send broken frames too.
class MllpClient {
 public:
  // Connects to a numeric IPv4 or IPv6 address; throws std::runtime_error on failure.
  MllpClient(const std::string& host, std::uint16_t port);
  // The same from the local address `source` (another loopback address such as 127.0.0.2
  // makes the client a peer of its own).
  MllpClient(const std::string& host, std::uint16_t port, const std::string& source);
  // Takes over a socket that the caller has connected itself.
  explicit MllpClient(int connected_fd) : fd_(connected_fd) {}
  ~MllpClient();
  MllpClient(MllpClient&& other) noexcept;
  MllpClient& operator=(MllpClient&& other) noexcept;
  MllpClient(const MllpClient&) = delete;
  MllpClient& operator=(const MllpClient&) = delete;

  // Writes every byte; false when the connection is broken.
  bool send(std::string_view bytes);
  bool send_frame(std::string_view text) { return send(mllp_frame(text)); }

  struct Reply {
    std::string bytes;    // everything received
    bool closed = false;  // the server closed (or reset) the connection before the time-out
    bool reset = false;   // ... and it was a reset, not an orderly close
  };
  // Reads until the server closes the connection or `timeout` passes.
  Reply read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when a byte (or the end of the stream) arrives within `timeout`; reads nothing.
  bool readable_within(std::chrono::milliseconds timeout);

  void shutdown_write();
  void close();
  // The client's own port, as the server sees it.
  std::uint16_t local_port() const;

 private:
  int fd_ = -1;
};

// True when connecting to host:port is refused (nothing listens there any more).
bool connection_refused(const std::string& host, std::uint16_t port);

}  // namespace pelorin::testing
