#include "server/tcp_server.h"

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
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "server/mllp_message.h"
#include "server/peer_address.h"

namespace pelorin::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read: frames are read in chunks, never byte by byte.
constexpr std::size_t kReadChunk = 16 * 1024;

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

// Reads one frame into `reader`, a chunk at a time, and gives its content.
asio::awaitable<std::string> read_frame(beast::tcp_stream& stream, mllp::FrameReader& reader,
                                        const ServerLimits& limits, metrics::Counter& received) {
  std::array<char, kReadChunk> chunk;
  while (!reader.complete()) {
    stream.expires_after(limits.idle_timeout);
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec == asio::error::eof) reader.end_of_stream();
    if (ec == beast::error::timeout) {
      throw Error("No data received for " + duration_text(limits.idle_timeout));
    }
    if (ec) throw Error(ec.message());
    received.inc_by(got);
    // Bytes after the end block are left unread: one message per connection.
    reader.feed(std::string_view(chunk.data(), got));
  }
  co_return reader.take_content();
}

// Writes one framed text.
asio::awaitable<void> send_message(beast::tcp_stream& stream, const ServerLimits& limits,
                                   std::string_view text) {
  auto frame = mllp::frame_message(text);
  stream.expires_after(limits.idle_timeout);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(frame), use_tuple);
  if (ec == beast::error::timeout) {
    throw Error("Peer took nothing for " + duration_text(limits.idle_timeout));
  }
  if (ec) throw Error(ec.message());
}

// Closes the sending side first and reads what the peer still sends, briefly: closing a socket
// with unread input makes the system reset the connection, which can destroy the
// acknowledgement before the peer has read it.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream, const ServerLimits& limits) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(limits.drain_timeout);
  std::array<char, 4096> dropped;
  std::size_t drained = 0;
  while (drained <= limits.max_drain_bytes) {
    auto [read_ec, received] = co_await stream.async_read_some(asio::buffer(dropped), use_tuple);
    if (read_ec) break;
    drained += received;
  }
  stream.close();
}

}  // namespace

struct TcpServer::State : std::enable_shared_from_this<TcpServer::State> {
  State(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue,
        asio::io_context& io, ServerLimits limits)
      : config(std::move(config)),
        queue(std::move(queue)),
        io(io),
        limits(limits),
        strand(asio::make_strand(io)),
        acceptor(strand),
        slot_freed(strand),
        pause(strand) {}

  const config::TcpConfig config;
  const std::shared_ptr<queue::MessageQueue> queue;
  asio::io_context& io;
  const ServerLimits limits;

  // The accept loop, the acceptor and its timers live on this strand.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;  // waited on while max_connections are being served
  asio::steady_timer pause;       // after a failed accept
  bool stopping = false;
  ShutdownSubscription subscription;

  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<std::size_t> connections{0};
  // The accept loop and every connection; the last to end makes `stopped` ready.
  std::atomic<std::size_t> tasks{0};
  std::promise<void> stopped;
  bool started = false;

  void bind();
  // Coroutines on the network threads; `self` keeps the state alive while they run.
  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket);
  asio::awaitable<void> handle_connection(beast::tcp_stream& stream, const std::string& peer,
                                          metrics::Counter& received);

  // From any thread.
  void request_stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopping = true;
      error_code ignored;
      self->acceptor.close(ignored);
      self->slot_freed.cancel();
      self->pause.cancel();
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

asio::awaitable<void> TcpServer::State::accept_loop(std::shared_ptr<State> self) {
  while (!stopping) {
    // Serve at most max_connections at once; the rest wait in the kernel's backlog.
    if (connections.load() >= limits.max_connections) {
      slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed.async_wait(use_tuple);
      continue;
    }
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (stopping) break;
      metrics::tcp_connections_total().with("error").inc();
      logger().error(log::with_fields("Failed to accept connection", {{"error", ec.message()}}));
      // Out of file descriptors, say: accepting again at once would only spin.
      pause.expires_after(limits.accept_error_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    metrics::tcp_connections_total().with("accepted").inc();
    connections.fetch_add(1);
    tasks.fetch_add(1);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(self, std::move(socket)), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
  subscription.reset();
  task_done();
}

asio::awaitable<void> TcpServer::State::serve(std::shared_ptr<State> self, tcp::socket socket) {
  {
    metrics::GaugeScope active(metrics::tcp_connections_active());
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    const auto address = ec ? std::string("unknown") : remote.address().to_string();
    const auto peer = ec ? address : peer_address_text(address, remote.port());
    // Counted per sending system: a child per connection would grow without end.
    auto& received = metrics::tcp_bytes_received_total().with(address);
    beast::tcp_stream stream(std::move(socket));
    try {
      co_await handle_connection(stream, peer, received);
    } catch (const std::exception& e) {
      logger().error(log::with_fields("Connection handler error",
                                      {{"remote_addr", peer}, {"error", e.what()}}));
    }
  }
  if (connections.fetch_sub(1) >= limits.max_connections) {
    asio::post(strand, [self] { self->slot_freed.cancel(); });
  }
  task_done();
}

asio::awaitable<void> TcpServer::State::handle_connection(beast::tcp_stream& stream,
                                                          const std::string& peer,
                                                          metrics::Counter& received) {
  logger().debug(log::with_fields("Accepted new connection", {{"remote_addr", peer}}));

  mllp::FrameReader reader(limits.frame);
  std::optional<parser::Message> message;
  const char* stage = "decode";
  try {
    auto content = co_await read_frame(stream, reader, limits, received);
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
  logger().info(log::with_fields("Received HL7 message", {{"remote_addr", peer},
                                                          {"message_type", header.message_type()},
                                                          {"trigger_event", header.trigger_event()},
                                                          {"message_id", message_id},
                                                          {"sending_app", header.sending_application()},
                                                          {"sending_facility", header.sending_facility()}}));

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
  logger().debug(log::with_fields("Message enqueued", {{"queue_id", queue_id}, {"remote_addr", peer}}));

  // Only now, with the record durable, may the peer be told that it is stored.
  const auto ack = message->derive_ack_message(std::nullopt).to_hl7_string();
  try {
    co_await send_message(stream, limits, ack);
  } catch (const std::exception& e) {
    throw Error("Failed to send ACK", e);
  }
  metrics::tcp_acks_sent_total().with("AA").inc();
  logger().info(log::with_fields("Sent ACK response", {{"remote_addr", peer}, {"message_id", message_id}}));

  co_await close_gracefully(stream, limits);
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
  s.started = true;
  auto stopped = s.stopped.get_future();
  try {
    s.bind();
  } catch (const Error&) {
    s.stopped.set_exception(std::current_exception());
    return stopped;
  }
  logger().info(log::with_fields("TCP server listening",
                                 {{"host", s.config.host}, {"port", std::to_string(s.bound_port)}}));

  s.tasks = 1;
  std::weak_ptr<State> weak = state_;
  s.subscription = shutdown.on_fire([weak] {
    if (auto state = weak.lock()) state->request_stop();
  });
  asio::co_spawn(s.strand, s.accept_loop(state_), asio::detached);
  return stopped;
}

std::uint16_t TcpServer::port() const { return state_->bound_port; }

}  // namespace pelorin::server
