#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "common/shutdown.h"
#include "config/sections.h"
#include "server/mllp_framing.h"

namespace boost::asio {
class io_context;
}

namespace pelorin::queue {
class MessageQueue;
}

namespace pelorin::server {

// How much one peer, and all peers together, may hold of the listener.
struct ServerLimits {
  mllp::FrameLimits frame;
  // A connection that sends nothing (or takes nothing of a write) for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A frame must be complete this long after the connection's first byte arrived, however
  // steadily the bytes trickle in; otherwise the connection is closed.
  std::chrono::milliseconds frame_timeout = std::chrono::seconds(60);
  // Connections served at once; further ones wait in the kernel's backlog.
  std::size_t max_connections = 4096;
  // Connections one peer address may hold at once; a further one from it is closed at once.
  std::size_t max_connections_per_peer = 2048;
  // What unfinished frames may hold: in all, per peer address, and for ordinary frames alone.
  // A connection whose frame would pass a bound is closed.
  mllp::FrameMemoryLimits unfinished_frames;
  // After a failed accept (such as running out of file descriptors), before the next.
  std::chrono::milliseconds accept_error_pause = std::chrono::seconds(1);
  // After the acknowledgement is written, the peer's remaining bytes are read and dropped for at
  // most this long (or this many bytes), so that closing does not reset the connection and
  // destroy the acknowledgement before the peer has read it.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(1);
  std::size_t max_drain_bytes = 1024 * 1024;
};

// The MLLP listener: one message per connection. It reads one frame, stores the message in the
// queue, answers with a framed acknowledgement (code "AA") once the record is durable, and
// closes the connection. A message that cannot be framed, decoded, parsed or stored gets no
// answer; the connection is closed without a byte written.
class TcpServer {
 public:
  // Runs its accept loop and connections on `io`, which the caller runs (on several threads).
  // `queue` must outlive every task of the server (see start).
  TcpServer(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue,
            boost::asio::io_context& io, ServerLimits limits = {});
  // Stops accepting if the server is still running; running connections end on their own.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds the listening socket on the configured host and port, then serves on the
  // io_context's threads until `shutdown` fires; then it stops accepting, while connections
  // already accepted run to their end. The future becomes ready when the accept loop and every
  // connection have ended. Throws pelorin::Error "Failed to bind TCP server to {host}:{port}"
  // around the system's error when the socket cannot be bound. Call once.
  std::future<void> start(ShutdownSignal shutdown);

  // The port the listening socket is bound to (the configured one, or the one the system chose
  // for port 0); 0 before a successful start.
  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::server
