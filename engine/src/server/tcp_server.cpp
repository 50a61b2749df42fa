#include "server/tcp_server.h"

#include <spdlog/logger.h>
#include <unistd.h>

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
#include "net/listener.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "server/connection_deadlines.h"
#include "server/frame_memory.h"
#include "server/mllp_message.h"
#include "server/peer_address.h"
#include "server/refusal_log.h"

namespace pelorin::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = ConnectionDeadlines::Clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read: frames are read in chunks, never byte by byte.
constexpr std::size_t kReadChunk = 16 * 1024;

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

// How often the sweep looks for connections past their deadline: often enough that a deadline
// is kept to within a quarter of the shorter one.
std::chrono::milliseconds sweep_interval_for(const ServerLimits& limits) {
  return std::clamp(std::min(limits.idle_timeout, limits.frame_timeout) / 4,
                    std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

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

// Reads one frame into `reader`, a chunk at a time, and gives its content. Each read may
// wait the idle time-out, and the whole frame the frame time-out from the first byte on.
asio::awaitable<std::string> read_frame(Connection& connection, mllp::FrameReader& reader,
                                        metrics::Counter& received) {
  const auto& limits = connection.limits;
  std::array<char, kReadChunk> chunk;
  std::optional<Clock::time_point> frame_due;
  while (!reader.complete()) {
    auto due = Clock::now() + limits.idle_timeout;
    const bool frame_deadline = frame_due && *frame_due <= due;
    if (frame_deadline) due = *frame_due;
    connection.deadline.expire_at(due);
    auto [ec, got] = co_await connection.socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (connection.deadline.expired()) {
      if (frame_deadline) {
        throw Error("MLLP frame not complete within " + duration_text(limits.frame_timeout));
      }
      throw Error("No data received for " + duration_text(limits.idle_timeout));
    }
    if (ec == asio::error::eof) reader.end_of_stream();
    if (ec) throw Error(ec.message());
    if (!frame_due) frame_due = Clock::now() + limits.frame_timeout;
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

// Writes a refusal's line: `text`, then the address, the bound met (as `bound_key`) and the count.
RefusalLog::Writer refusal_line(const char* text, const char* bound_key) {
  return [text, bound_key](const RefusalLog::Line& line) {
    log::logger(log::Target::Server)
        .warn(log::with_fields(text, {{"remote_addr", line.remote_addr},
                                      {bound_key, std::to_string(line.bound)},
                                      {"count", std::to_string(line.count)}}));
  };
}

}  // namespace

struct TcpServer::State : std::enable_shared_from_this<TcpServer::State> {
  State(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue, asio::io_context& io,
        ServerLimits limits)
      : config(std::move(config)),
        queue(std::move(queue)),
        io(io),
        limits(limits),
        sweep_interval(sweep_interval_for(limits)),
        frame_memory(limits.unfinished_frames),
        strand(asio::make_strand(io)),
        sweep_timer(strand) {}

  const config::TcpConfig config;
  const std::shared_ptr<queue::MessageQueue> queue;
  asio::io_context& io;
  const ServerLimits limits;
  const std::chrono::milliseconds sweep_interval;
  mllp::FrameMemory frame_memory;  // shared by the frames of every connection
  // Refusals are logged at most once a second per address: a peer refused in a loop would
  // flood the log otherwise. The sweep writes the counts that are due.
  RefusalLog refused_connections{
      refusal_line("Connection refused: too many connections from this address", "limit")};
  RefusalLog refused_frames{refusal_line(
      "Connection closed: unfinished frames would pass their memory bound", "bound_bytes")};
  std::unique_ptr<net::Listener> listener;

  // The sweep and its timer live on this strand; connections run on the io_context itself,
  // each owning its socket alone.
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer sweep_timer;
  bool listener_idle = false;  // on the strand
  ShutdownSubscription subscription;
  ConnectionDeadlines deadlines;

  // The listener (until it is idle) and the sweep; the last to end makes `stopped` ready.
  std::atomic<int> tasks{0};
  std::promise<void> stopped;
  bool started = false;

  // Coroutines on the network threads; `self` keeps the state alive while they run.
  asio::awaitable<void> sweep_loop([[maybe_unused]] std::shared_ptr<State> self);
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<State> self,
                              net::AcceptedConnection accepted);
  // True once the message is stored and acknowledged; false for a connection refused for its
  // frame's memory, whose refusal is logged (throttled) already.
  asio::awaitable<bool> handle_connection(Connection& connection, const std::string& peer,
                                          mllp::FrameMemory::Peer& frame_share,
                                          metrics::Counter& received);

  void task_done() {
    if (tasks.fetch_sub(1) == 1) stopped.set_value();
  }

  // What the listener tells the server; `weak` because the listener lives in the state.
  static net::ListenerHooks listener_hooks(const std::weak_ptr<State>& weak);
};

net::ListenerHooks TcpServer::State::listener_hooks(const std::weak_ptr<State>& weak) {
  net::ListenerHooks hooks;
  hooks.on_accept = [weak](net::AcceptedConnection accepted) {
    auto state = weak.lock();
    if (!state) {
      ::close(accepted.fd);
      return;
    }
    metrics::tcp_connections_total().with("accepted").inc();
    asio::co_spawn(state->io, state->serve(state, std::move(accepted)), asio::detached);
  };
  hooks.on_accept_error = [](const std::string& error, bool) {
    metrics::tcp_connections_total().with("error").inc();
    log::logger(log::Target::Server)
        .error(log::with_fields("Failed to accept connection", {{"error", error}}));
  };
  hooks.on_peer_refused = [weak](const std::string& address, std::uint16_t port) {
    auto state = weak.lock();
    if (!state) return;
    state->refused_connections.refused(address, peer_address_text(address, port),
                                       state->limits.max_connections_per_peer, Clock::now());
  };
  hooks.on_idle = [weak] {
    auto state = weak.lock();
    if (!state) return;
    // Accepting has ended and the last connection with it: the sweep has nothing left to do.
    asio::post(state->strand, [state] {
      state->listener_idle = true;
      state->sweep_timer.cancel();
    });
    state->task_done();
  };
  return hooks;
}

asio::awaitable<void> TcpServer::State::sweep_loop([[maybe_unused]] std::shared_ptr<State> self) {
  // Runs while anything may still need a deadline enforced: until the listener has stopped
  // and the last connection has ended.
  while (!listener_idle) {
    sweep_timer.expires_after(sweep_interval);
    co_await sweep_timer.async_wait(use_tuple);
    const auto now = Clock::now();
    deadlines.sweep(now);
    refused_connections.flush(now);
    refused_frames.flush(now);
  }
  // Refusals still counted are written before the server ends.
  refused_connections.flush(Clock::time_point::max());
  refused_frames.flush(Clock::time_point::max());
  task_done();
}

asio::awaitable<void> TcpServer::State::serve([[maybe_unused]] std::shared_ptr<State> self,
                                              net::AcceptedConnection accepted) {
  tcp::socket socket(io);
  error_code adopted;
  socket.assign(accepted.ipv6 ? tcp::v6() : tcp::v4(), accepted.fd, adopted);
  if (adopted) {
    // The runtime could not take the socket on (out of memory for its bookkeeping, say).
    ::close(accepted.fd);
    co_return;
  }
  bool answered = false;
  {
    metrics::GaugeScope active(metrics::tcp_connections_active());
    const auto peer = peer_address_text(accepted.address, accepted.port);
    // Counted per sending system (a child per connection would grow without end), for a
    // bounded number of systems.
    auto& received = metrics::tcp_bytes_received_from(accepted.address);
    auto frame_share = frame_memory.peer(accepted.address);
    // Leaves the sweep (end of this block) before `socket` is closed or handed on.
    WatchedDeadline deadline(deadlines, socket.native_handle());
    Connection connection{socket, deadline.entry(), limits};
    try {
      answered = co_await handle_connection(connection, peer, frame_share, received);
    } catch (const std::exception& e) {
      auto& log = log::logger(log::Target::Server);
      log.error(log::with_cause(log::with_fields("Connection handler error",
                                                 {{"remote_addr", peer}, {"error", e.what()}}),
                                log, e));
    }
  }
  if (answered) {
    // Closing with the peer's bytes unread would reset the connection and could destroy the
    // acknowledgement before the peer has read it.
    error_code ec;
    auto fd = socket.release(ec);
    if (!ec) {
      listener->linger(fd, std::move(accepted.slot), limits.drain_timeout, limits.max_drain_bytes);
      co_return;
    }
  }
  error_code ignored;
  socket.close(ignored);
}

asio::awaitable<bool> TcpServer::State::handle_connection(Connection& connection,
                                                          const std::string& peer,
                                                          mllp::FrameMemory::Peer& frame_share,
                                                          metrics::Counter& received) {
  auto& log = log::logger(log::Target::Server);
  // The event texts are built only when their level is on: this path runs per message.
  if (log.should_log(spdlog::level::debug)) {
    log.debug(log::with_fields("Accepted new connection", {{"remote_addr", peer}}));
  }

  mllp::FrameReader reader(limits.frame, &frame_share);
  std::optional<parser::Message> message;
  const char* stage = "decode";
  try {
    auto content = co_await read_frame(connection, reader, received);
    mllp::check_text(content);
    stage = "parse";
    message = parser::Message::parse(content);
  } catch (const std::exception& e) {
    // A peer that never began a frame sent no message that could have failed.
    if (reader.started()) {
      metrics::messages_failed_total().with(label(queue::SourceType::Tcp), stage).inc();
    }
    if (auto bound = reader.memory_refusal()) {
      // Its line stands for the connection: a peer refused in a loop must not log each one.
      refused_frames.refused(frame_share.address(), peer, frame_memory.size_of(*bound),
                             Clock::now());
      co_return false;
    }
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
    metrics::messages_failed_total().with(label(queue::SourceType::Tcp), "enqueue").inc();
    throw Error("Failed to enqueue message", e);
  }
  metrics::messages_received_total().with(label(queue::SourceType::Tcp)).inc();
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
  co_return true;
}

TcpServer::TcpServer(config::TcpConfig config, std::shared_ptr<queue::MessageQueue> queue,
                     asio::io_context& io, ServerLimits limits)
    : state_(std::make_shared<State>(std::move(config), std::move(queue), io, limits)) {
  net::ListenerOptions options;
  options.host = state_->config.host;
  options.port = state_->config.port;
  options.max_connections = limits.max_connections;
  options.max_connections_per_peer = limits.max_connections_per_peer;
  options.accept_error_pause = limits.accept_error_pause;
  state_->listener =
      std::make_unique<net::Listener>(io, std::move(options), State::listener_hooks(state_));
}

TcpServer::~TcpServer() {
  if (state_->started) state_->listener->stop();
}

std::future<void> TcpServer::start(ShutdownSignal shutdown) {
  auto& s = *state_;
  if (s.started) throw Error("TCP server already started");
  with_context(
      "Failed to bind TCP server to " + s.config.host + ":" + std::to_string(s.config.port),
      [&] { s.listener->bind(); });
  s.started = true;
  auto stopped = s.stopped.get_future();
  log::logger(log::Target::Server)
      .info(log::with_fields(
          "TCP server listening",
          {{"host", s.config.host}, {"port", std::to_string(s.listener->port())}}));

  s.tasks = 2;
  std::weak_ptr<State> weak = state_;
  s.subscription = shutdown.on_fire([weak] {
    if (auto state = weak.lock()) state->listener->stop();
  });
  s.listener->start();
  asio::co_spawn(s.strand, s.sweep_loop(state_), asio::detached);
  return stopped;
}

std::uint16_t TcpServer::port() const {
  return state_->listener->port();
}

}  // namespace pelorin::server
