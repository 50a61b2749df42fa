#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace pelorin::net {

// `host` without the brackets of an IPv6 literal ("[::1]" is "::1"), as the listener resolves it.
std::string unbracketed(const std::string& host);

struct ListenerOptions {
  // A name or an address; "[::1]" is taken as "::1". Each address it resolves to is tried in
  // turn until one binds.
  std::string host;
  std::uint16_t port = 0;  // 0 lets the system choose; Listener::port() tells which
  // Connections served at once; further ones wait in the kernel's backlog.
  std::size_t max_connections = 4096;
  // Connections one peer address may hold at once (0: no such cap); a further one from that
  // address is closed as soon as it is accepted.
  std::size_t max_connections_per_peer = 0;
  // After a failed accept (such as running out of file descriptors), before the next.
  std::chrono::milliseconds accept_error_pause = std::chrono::seconds(1);
};

// One of the listener's connection places. The connection holds it for as long as it lives;
// when the last copy goes, the place is free again.
using ConnectionSlot = std::shared_ptr<void>;

// A connection just accepted. `fd` is a non-blocking stream socket that now belongs to the
// receiver (adopt it into a socket object, or close it).
struct AcceptedConnection {
  int fd = -1;
  bool ipv6 = false;
  std::string address;  // the peer's address as text, without brackets
  std::uint16_t port = 0;
  ConnectionSlot slot;
};

struct ListenerHooks {
  // Runs on the listener's strand for each accepted connection: hand the work on and return.
  // Must not throw.
  std::function<void(AcceptedConnection)> on_accept;
  // A failed accept. `peer_gone` when the failure belongs to one incoming connection that went
  // away before it was taken (no pause follows then); otherwise the listener pauses before it
  // accepts again.
  std::function<void(const std::string& error, bool peer_gone)> on_accept_error;
  // A connection closed at once because its address holds max_connections_per_peer already.
  std::function<void(const std::string& address, std::uint16_t port)> on_peer_refused;
  // Once, after stop(): accepting has ended and every connection place is free again.
  std::function<void()> on_idle;
};

// A TCP listening socket with its accept loop: bind, accept (in small batches under load),
// pause after a failed accept, caps on connections served at once (in all and per peer
// address), a graceful stop, and the lingering close that keeps a last answer from being
// destroyed by a reset. Runs on the caller's io_context (on as many threads as that runs).
class Listener {
 public:
  Listener(boost::asio::io_context& io, ListenerOptions options, ListenerHooks hooks);
  // Stops accepting when still running; connections still running are not waited for.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket. Throws pelorin::Error with the system's (or the resolver's)
  // text when no address of the host can be bound.
  void bind();
  // The bound port; 0 before bind().
  std::uint16_t port() const;
  // The bound address in numeric form without brackets ("127.0.0.1", "::1", "0.0.0.0"): for a
  // name, the one of its addresses that was bound. Empty before bind(); read it on the thread
  // that bound, or after synchronizing with it.
  std::string address() const;

  // Starts accepting, after bind(). Call once.
  void start();
  // Stops accepting and closes the listening socket; from any thread, any number of times.
  // Connections already accepted run to their own end.
  void stop();

  // Closes a connection without losing what was written last: ends the sending side, then
  // reads and drops what the peer still sends for at most `time` or `max_bytes`, then closes.
  // Takes `fd`; the connection's place stays taken until then.
  void linger(int fd, ConnectionSlot slot, std::chrono::milliseconds time, std::size_t max_bytes);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::net
