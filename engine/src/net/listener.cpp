#include "net/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"

namespace pelorin::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Connections taken from the backlog in one go before the accept loop yields.
constexpr int kAcceptBatch = 32;

// Failures of accept(2) that concern only the one connection that was about to be taken.
bool peer_gone(int error) {
  return error == ECONNABORTED || error == ECONNRESET || error == ECONNREFUSED || error == EPROTO ||
         error == EPERM;
}

}  // namespace

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(asio::io_context& io, ListenerOptions options, ListenerHooks hooks)
      : io(io),
        options(std::move(options)),
        hooks(std::move(hooks)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        slot_freed(strand),
        pause(strand) {}

  asio::io_context& io;
  const ListenerOptions options;
  const ListenerHooks hooks;

  // The accept loop and its timers live on this strand.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;  // waited on while max_connections are being served
  asio::steady_timer pause;       // after a failed accept
  bool started = false;
  bool stopping = false;
  bool accepting = false;
  bool idle_reported = false;

  std::atomic<std::uint16_t> bound_port{0};
  std::string bound_address;  // written by bind() alone
  std::atomic<std::size_t> connections{0};
  // Connections per peer address, kept only with a per-peer cap; released from any thread.
  std::mutex peers_mutex;
  std::unordered_map<std::string, std::size_t> peers;

  asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<State> self);
  // Takes one connection from the backlog; false when there is none waiting or it failed.
  bool take_one(int& error);
  // Counts a connection from `address` in; false (nothing counted) when it holds its cap.
  bool admit_peer(const std::string& address);
  void release_peer(const std::string& address);
  ConnectionSlot make_slot(std::string address);
  // A connection from `address` has ended: its place, and its address's, are free again.
  void release_slot(const std::string& address);

  // On the strand.
  void stop_here() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    slot_freed.cancel();
    pause.cancel();
    report_idle_if_done();
  }
  void report_idle_if_done() {
    if (!started || !stopping || accepting || connections.load() != 0 || idle_reported) return;
    idle_reported = true;
    if (hooks.on_idle) hooks.on_idle();
  }
};

bool Listener::State::admit_peer(const std::string& address) {
  if (options.max_connections_per_peer == 0) return true;
  std::lock_guard lock(peers_mutex);
  auto& held = peers[address];
  if (held >= options.max_connections_per_peer) return false;
  ++held;
  return true;
}

void Listener::State::release_peer(const std::string& address) {
  if (options.max_connections_per_peer == 0) return;
  std::lock_guard lock(peers_mutex);
  auto it = peers.find(address);
  if (it != peers.end() && --it->second == 0) peers.erase(it);
}

void Listener::State::release_slot(const std::string& address) {
  release_peer(address);
  const auto before = connections.fetch_sub(1);
  if (before >= options.max_connections || before == 1) {
    // A place is free, or the last connection of a stopping listener has ended.
    asio::post(strand, [self = shared_from_this()] {
      self->slot_freed.cancel();
      self->report_idle_if_done();
    });
  }
}

ConnectionSlot Listener::State::make_slot(std::string address) {
  connections.fetch_add(1);
  // The slot keeps the state alive: its release may come after the Listener is gone.
  return ConnectionSlot(static_cast<void*>(nullptr),
                        [self = shared_from_this(), address = std::move(address)](void*) {
                          self->release_slot(address);
                        });
}

bool Listener::State::take_one(int& error) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  error = 0;
  tcp::endpoint remote;
  if (length <= remote.capacity()) {
    std::memcpy(remote.data(), &peer, length);
    remote.resize(length);
  }
  AcceptedConnection connection;
  connection.fd = fd;
  connection.ipv6 = peer.ss_family == AF_INET6;
  connection.address = remote.address().to_string();
  connection.port = remote.port();
  if (!admit_peer(connection.address)) {
    ::close(fd);
    if (hooks.on_peer_refused) hooks.on_peer_refused(connection.address, connection.port);
    return true;
  }
  connection.slot = make_slot(connection.address);
  try {
    hooks.on_accept(std::move(connection));
  } catch (...) {
    // The hook promises not to throw; the accept loop must outlive one that does anyway.
  }
  return true;
}

asio::awaitable<void> Listener::State::accept_loop([[maybe_unused]] std::shared_ptr<State> self) {
  while (!stopping) {
    // Serve at most max_connections at once; the rest wait in the kernel's backlog.
    if (connections.load() >= options.max_connections) {
      slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed.async_wait(use_tuple);
      continue;
    }
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (stopping) break;
    int error = 0;
    // Under load more are waiting: take them without another round through the scheduler.
    for (int i = 0; i < kAcceptBatch && connections.load() < options.max_connections; ++i) {
      if (!take_one(error)) break;
    }
    if (ec) error = ec.value();
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
    const bool gone = peer_gone(error);
    if (hooks.on_accept_error) hooks.on_accept_error(std::strerror(error), gone);
    if (gone) continue;
    // Out of file descriptors, say: accepting again at once would only spin.
    pause.expires_after(options.accept_error_pause);
    co_await pause.async_wait(use_tuple);
  }
  error_code ignored;
  acceptor.close(ignored);
  accepting = false;
  report_idle_if_done();
}

Listener::Listener(asio::io_context& io, ListenerOptions options, ListenerHooks hooks)
    : state_(std::make_shared<State>(io, std::move(options), std::move(hooks))) {}

Listener::~Listener() {
  stop();
}

void Listener::bind() {
  auto& s = *state_;
  error_code ec;
  tcp::resolver resolver(s.io);
  auto endpoints = resolver.resolve(unbracketed(s.options.host), std::to_string(s.options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw Error(ec.message());
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    error_code step;
    s.acceptor.open(endpoint.protocol(), step);
    if (!step) s.acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) s.acceptor.bind(endpoint, step);
    if (!step) s.acceptor.listen(tcp::socket::max_listen_connections, step);
    if (!step) s.acceptor.non_blocking(true, step);
    if (!step) {
      const auto local = s.acceptor.local_endpoint();
      s.bound_address = local.address().to_string();
      s.bound_port = local.port();
      return;
    }
    last = step;
    error_code ignored;
    s.acceptor.close(ignored);
  }
  throw Error(last.message());
}

std::uint16_t Listener::port() const {
  return state_->bound_port;
}

std::string Listener::address() const {
  return state_->bound_address;
}

void Listener::start() {
  auto& s = *state_;
  if (s.started) throw Error("The listener was already started");
  s.started = true;
  s.accepting = true;
  asio::co_spawn(s.strand, s.accept_loop(state_), asio::detached);
}

void Listener::stop() {
  asio::post(state_->strand, [self = state_] { self->stop_here(); });
}

void Listener::linger(int fd, ConnectionSlot slot, std::chrono::milliseconds time,
                      std::size_t max_bytes) {
  struct Lingering {
    Lingering(asio::io_context& io, int fd, ConnectionSlot slot)
        : strand(asio::make_strand(io)), socket(strand), timer(strand), slot(std::move(slot)) {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      error_code ec;
      socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) ::close(fd);
    }
    // The reads and the timer that cuts them short share this strand.
    asio::strand<asio::io_context::executor_type> strand;
    tcp::socket socket;
    asio::steady_timer timer;
    ConnectionSlot slot;
  };
  auto lingering = std::make_shared<Lingering>(state_->io, fd, std::move(slot));
  asio::co_spawn(
      lingering->strand,
      [lingering, time, max_bytes]() -> asio::awaitable<void> {
        auto& socket = lingering->socket;
        error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        lingering->timer.expires_after(time);
        lingering->timer.async_wait([lingering](const error_code& error) {
          if (!error) lingering->socket.cancel();
        });
        std::array<char, 4096> dropped;
        for (std::size_t drained = 0; drained <= max_bytes;) {
          auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(dropped), use_tuple);
          if (read_ec) break;
          drained += got;
        }
        lingering->timer.cancel();
      },
      asio::detached);
}

}  // namespace pelorin::net
