#include "server/tcp_server.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "server/connection_deadlines.h"
#include "server/mllp_message.h"
#include "server/peer_address.h"

namespace pelorin::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = ConnectionDeadlines::Clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read: frames are read in chunks, never byte by byte.
constexpr std::size_t kReadChunk = 16 * 1024;
// Connections taken from the backlog in one go before the accept loop yields.
constexpr int kAcceptBatch = 32;

spdlog::logger& logger() {
  static const auto instance = log::get("pelorin::server");
  return *instance;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Hands the text to the queue's writer and resumes the caller on its own executor once the
// record is durable, with the record's id; the queue's error is rethrown in the caller. The
// network thread never waits for the database. Takes its texts by reference and moves them
// out: temporaries inside a co_await expression are not safe with every compiler.
template <class Token>
auto async_enqueue(queue::MessageQueue& queue, std::string& content, queue::MessageSource& source,
                   Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, std::string)>(
      [&queue, &content, &source](auto handler) {
        auto work = asio::make_work_guard(handler);
        using Pending = std::pair<decltype(handler), decltype(work)>;
        // The queue takes a copyable callback; the coroutine's handler is move-only.
        auto pending = std::make_shared<Pending>(std::move(handler), std::move(work));
        queue.enqueue_async(std::move(content), std::move(source), queue::Priority::Normal,
                            [pending](std::string id, std::exception_ptr error) {
                              auto executor = pending->second.get_executor();
                              asio::post(executor, [pending, id = std::move(id), error]() mutable {
                                auto resume = std::move(pending->first);
                                pending->second.reset();
                                std::move(resume)(error, std::move(id));
                              });
                            });
      },
      token);
}

// One accepted connection: its socket and the deadline that the sweep enforces on it.
struct Connection {
  tcp::socket& socket;
  ConnectionDeadlines::Entry& deadline;
  const ServerLimits& limits;
};

// Keeps a connection's deadline in the sweep for as long as it lives.
class WatchedDeadline {
 public:
  WatchedDeadline(ConnectionDeadlines& deadlines, int fd) : deadlines_(deadlines), entry_(fd) {
    deadlines_.add(entry_);
  }
  ~WatchedDeadline() { deadlines_.remove(entry_); }
  WatchedDeadline(const WatchedDeadline&) = delete;
  WatchedDeadline& operator=(const WatchedDeadline&) = delete;
  ConnectionDeadlines::Entry& entry() { return entry_; }

 private:
  ConnectionDeadlines& deadlines_;
  ConnectionDeadlines::Entry entry_;
};

// Reads one frame into `reader`, a chunk at a time, and gives its content.
asio::awaitable<std::string> read_frame(Connection& connection, mllp::FrameReader& reader,
                                        metrics::Counter& received) {
  std::array<char, kReadChunk> chunk;
  while (!reader.complete()) {
    connection.deadline.expire_at(Clock::now() + connection.limits.idle_timeout);
    auto [ec, got] = co_await connection.socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (connection.deadline.expired()) {
      throw Error("No data received for " + duration_text(connection.limits.idle_timeout));
    }
    if (ec == asio::error::eof) reader.end_of_stream();
    if (ec) throw Error(ec.message());
    received.inc_by(got);
    // Bytes after the end block are left unread: one message per connection.
    reader.feed(std::string_view(chunk.data(), got));
  }
  connection.deadline.never_expire();
  co_return reader.take_content();
}

// Writes one framed text.
asio::awaitable<void> send_message(Connection& connection, std::string_view text) {
  auto frame = mllp::frame_message(text);
  connection.deadline.expire_at(Clock::now() + connection.limits.idle_timeout);
  auto [ec, written] =
      co_await asio::async_write(connection.socket, asio::buffer(frame), use_tuple);
  if (connection.deadline.expired()) {
    throw Error("Peer took nothing for " + duration_text(connection.limits.idle_timeout));
  }
  if (ec) throw Error(ec.message());
}

// Closes the sending side and reads what the peer still sends, briefly and boundedly: closing
// a socket with unread input makes the system reset the connection, which can destroy the
// acknowledgement before the peer has read it. The socket itself is closed by its owner.
asio::awaitable<void> drain(Connection& connection) {
  error_code ec;
  connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  connection.deadline.expire_at(Clock::now() + connection.limits.drain_timeout);
  std::array<char, 4096> dropped;
  std::size_t drained = 0;
  while (drained <= connection.limits.max_drain_bytes) {
    auto [read_ec, got] =
        co_await connection.socket.async_read_some(asio::buffer(dropped), use_tuple);
    if (read_ec) break;
    drained += got;
  }
}

}  // namespace

struct TcpServer::State : std::enable_shared_from_this<TcpServer::State> {
  State(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue, asio::io_context& io,
        ServerLimits limits)
      : config(std::move(config)),
        queue(std::move(queue)),
        io(io),
        limits(limits),
        sweep_interval(std::clamp(std::min(limits.idle_timeout, limits.drain_timeout) / 4,
                                  std::chrono::milliseconds(10), std::chrono::milliseconds(250))),
        strand(asio::make_strand(io)),
        acceptor(strand),
        slot_freed(strand),
        pause(strand),
        sweep_timer(strand) {}

  const config::TcpConfig config;
  const std::shared_ptr<queue::MessageQueue> queue;
  asio::io_context& io;
  const ServerLimits limits;
  const std::chrono::milliseconds sweep_interval;

  // The accept loop, the sweep and their timers live on this strand; connections run on the
  // io_context itself, each owning its socket alone.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;  // waited on while max_connections are being served
  asio::steady_timer pause;       // after a failed accept
  asio::steady_timer sweep_timer;
  bool stopping = false;
  ShutdownSubscription subscription;
  ConnectionDeadlines deadlines;

  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<std::size_t> connections{0};
  // The accept loop, the sweep and every connection; the last to end makes `stopped` ready.
  std::atomic<std::size_t> tasks{0};
  std::promise<void> stopped;
  bool started = false;

  void bind();
  // Coroutines on the network threads; `self` keeps the state alive while they run.
  asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<State> self);
  asio::awaitable<void> sweep_loop([[maybe_unused]] std::shared_ptr<State> self);
  asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket,
                              tcp::endpoint remote);
  asio::awaitable<void> handle_connection(Connection& connection, const std::string& peer,
                                          metrics::Counter& received);
  void spawn_connection(tcp::socket socket, const tcp::endpoint& remote);

  // From any thread.
  void request_stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopping = true;
      error_code ignored;
      self->acceptor.close(ignored);
      self->slot_freed.cancel();
      self->pause.cancel();
      self->sweep_timer.cancel();
    });
  }

  void task_done() {
    if (tasks.fetch_sub(1) == 1) stopped.set_value();
  }
};

void TcpServer::State::bind() {
  const auto address = config.host + ":" + std::to_string(config.port);
  const auto context = "Failed to bind TCP server to " + address;
  // "[::1]" is accepted as well as "::1".
  std::string host = config.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, std::to_string(config.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw Error(context, Error(ec.message()));

  // Each address the host resolves to is tried in turn.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(tcp::socket::max_listen_connections, step);
    if (!step) acceptor.non_blocking(true, step);
    if (!step) {
      bound_port = acceptor.local_endpoint().port();
      return;
    }
    last = step;
    error_code ignored;
    acceptor.close(ignored);
  }
  throw Error(context, Error(last.message()));
}

void TcpServer::State::spawn_connection(tcp::socket socket, const tcp::endpoint& remote) {
  metrics::tcp_connections_total().with("accepted").inc();
  connections.fetch_add(1);
  tasks.fetch_add(1);
  asio::co_spawn(io, serve(shared_from_this(), std::move(socket), remote), asio::detached);
}

asio::awaitable<void> TcpServer::State::accept_loop([[maybe_unused]] std::shared_ptr<State> self) {
  while (!stopping) {
    // Serve at most max_connections at once; the rest wait in the kernel's backlog.
    if (connections.load() >= limits.max_connections) {
      slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed.async_wait(use_tuple);
      continue;
    }
    tcp::socket socket(io);
    tcp::endpoint remote;
    auto [ec] = co_await acceptor.async_accept(socket, remote, use_tuple);
    if (ec) {
      if (stopping) break;
      metrics::tcp_connections_total().with("error").inc();
      logger().error(log::with_fields("Failed to accept connection", {{"error", ec.message()}}));
      // Out of file descriptors, say: accepting again at once would only spin.
      pause.expires_after(limits.accept_error_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    spawn_connection(std::move(socket), remote);
    // Under load more are waiting: take them without another round through the scheduler.
    for (int i = 1; i < kAcceptBatch && connections.load() < limits.max_connections; ++i) {
      tcp::socket next(io);
      error_code next_ec;
      acceptor.accept(next, remote, next_ec);
      if (next_ec) break;  // would block, or a failure the next async accept reports
      spawn_connection(std::move(next), remote);
    }
  }
  error_code ignored;
  acceptor.close(ignored);
  subscription.reset();
  task_done();
}

asio::awaitable<void> TcpServer::State::sweep_loop([[maybe_unused]] std::shared_ptr<State> self) {
  // Runs while anything may still need a deadline enforced: until the accept loop has stopped
  // and the last connection has ended.
  while (!(stopping && connections.load() == 0)) {
    sweep_timer.expires_after(sweep_interval);
    co_await sweep_timer.async_wait(use_tuple);
    deadlines.sweep(Clock::now());
  }
  task_done();
}

asio::awaitable<void> TcpServer::State::serve(std::shared_ptr<State> self, tcp::socket socket,
                                              tcp::endpoint remote) {
  {
    metrics::GaugeScope active(metrics::tcp_connections_active());
    const auto address = remote.address().to_string();
    const auto peer = peer_address_text(address, remote.port());
    // Counted per sending system: a child per connection would grow without end.
    auto& received = metrics::tcp_bytes_received_total().with(address);
    // Leaves the sweep (end of this block) before `socket` is closed.
    WatchedDeadline deadline(deadlines, socket.native_handle());
    Connection connection{socket, deadline.entry(), limits};
    try {
      co_await handle_connection(connection, peer, received);
    } catch (const std::exception& e) {
      logger().error(log::with_fields("Connection handler error",
                                      {{"remote_addr", peer}, {"error", e.what()}}));
    }
  }
  error_code ignored;
  socket.close(ignored);
  const auto before = connections.fetch_sub(1);
  if (before >= limits.max_connections || before == 1) {
    // A slot is free, or the last connection of a stopping server has ended.
    asio::post(strand, [self] {
      self->slot_freed.cancel();
      if (self->stopping) self->sweep_timer.cancel();
    });
  }
  task_done();
}

asio::awaitable<void> TcpServer::State::handle_connection(Connection& connection,
                                                          const std::string& peer,
                                                          metrics::Counter& received) {
  auto& log = logger();
  // The event texts are built only when their level is on: this path runs per message.
  if (log.should_log(spdlog::level::debug)) {
    log.debug(log::with_fields("Accepted new connection", {{"remote_addr", peer}}));
  }

  mllp::FrameReader reader(limits.frame);
  std::optional<parser::Message> message;
  const char* stage = "decode";
  try {
    auto content = co_await read_frame(connection, reader, received);
    mllp::check_text(content);
    stage = "parse";
    message = parser::Message::parse(content);
  } catch (const std::exception& e) {
    // A peer that never began a frame sent no message that could have failed.
    if (reader.started()) metrics::messages_failed_total().with("tcp", stage).inc();
    throw Error("Failed to read MLLP message", e);
  }

  const auto& header = message->header();
  const auto message_id = header.id();
  if (log.should_log(spdlog::level::info)) {
    log.info(log::with_fields("Received HL7 message",
                              {{"remote_addr", peer},
                               {"message_type", header.message_type()},
                               {"trigger_event", header.trigger_event()},
                               {"message_id", message_id},
                               {"sending_app", header.sending_application()},
                               {"sending_facility", header.sending_facility()}}));
  }

  std::string queue_id;
  auto content = message->to_hl7_string();
  queue::MessageSource source{queue::SourceType::Tcp, peer};
  try {
    queue_id = co_await async_enqueue(*queue, content, source, asio::use_awaitable);
  } catch (const std::exception& e) {
    metrics::messages_failed_total().with("tcp", "enqueue").inc();
    throw Error("Failed to enqueue message", e);
  }
  metrics::messages_received_total().with("tcp").inc();
  if (log.should_log(spdlog::level::debug)) {
    log.debug(
        log::with_fields("Message enqueued", {{"queue_id", queue_id}, {"remote_addr", peer}}));
  }

  // Only now, with the record durable, may the peer be told that it is stored.
  const auto ack = message->derive_ack_message(std::nullopt).to_hl7_string();
  try {
    co_await send_message(connection, ack);
  } catch (const std::exception& e) {
    throw Error("Failed to send ACK", e);
  }
  metrics::tcp_acks_sent_total().with("AA").inc();
  if (log.should_log(spdlog::level::info)) {
    log.info(
        log::with_fields("Sent ACK response", {{"remote_addr", peer}, {"message_id", message_id}}));
  }

  co_await drain(connection);
}

TcpServer::TcpServer(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue,
                     asio::io_context& io, ServerLimits limits)
    : state_(std::make_shared<State>(std::move(config), std::move(queue), io, limits)) {}

TcpServer::~TcpServer() {
  if (state_->started) state_->request_stop();
}

std::future<void> TcpServer::start(ShutdownSignal shutdown) {
  auto& s = *state_;
  if (s.started) throw Error("TCP server already started");
  s.bind();
  s.started = true;
  auto stopped = s.stopped.get_future();
  logger().info(log::with_fields(
      "TCP server listening", {{"host", s.config.host}, {"port", std::to_string(s.bound_port)}}));

  s.tasks = 2;
  std::weak_ptr<State> weak = state_;
  s.subscription = shutdown.on_fire([weak] {
    if (auto state = weak.lock()) state->request_stop();
  });
  asio::co_spawn(s.strand, s.accept_loop(state_), asio::detached);
  asio::co_spawn(s.strand, s.sweep_loop(state_), asio::detached);
  return stopped;
}

std::uint16_t TcpServer::port() const {
  return state_->bound_port;
}

}  // namespace pelorin::server
