/*
 * Serves HTTP/1.1 for the REST API. The listener hands accepted descriptors to
 * `ServerCore::start_session`, which wraps each in a `Session` on its own strand and records it in
 * `sessions_`. The session reads requests with Beast, passes each to `answer` (host and origin
 * checks, routing, the handler inline or on the blocking pool, tracing, the request hook), and
 * writes the result through `ChunkListBody` without joining chunks. Shutdown runs in order:
 * `begin_stop` stops the listener and posts `stop` to every session, then the listener's idle hook
 * calls `finish`, which joins the pool and fulfils the promise returned by `start`. Callbacks hold
 * weak pointers to the core, and `mutex_` guards its mutable connection state.
 */
#include "api/server.h"

#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/origin_policy.h"
#include "api/request_trace.h"
#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "net/listener.h"

namespace pelorin::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this token yields (error, result) instead of throwing, so read and write failures
// arrive as values.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After refusing a malformed request, what the client still sends is read and dropped for a
// short while, so that closing does not reset the connection before the refusal arrives.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

// A Response's body as Beast sends it: its chunks one after another, never joined.
struct ChunkListBody {
  using value_type = std::vector<std::string>;

  // The total of all chunk lengths, used for Content-Length. For example, {"ab", "", "cde"} gives
  // 5.
  static std::uint64_t size(const value_type& chunks) {
    std::uint64_t total = 0;
    for (const auto& chunk : chunks) total += chunk.size();
    return total;
  }

  // Holds a reference to the response's chunks, so the response must stay alive until its write
  // completes; `serve` and `refuse` ensure this by awaiting the write.
  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& chunks) : chunks_(chunks) {}

    void init(beast::error_code& ec) { ec = {}; }

    // A few chunks at a time, as many as one write of the socket takes.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const_buffers_type buffers;
      for (; next_ < chunks_.size() && buffers.size() < kChunksPerWrite; ++next_) {
        const auto& chunk = chunks_[next_];
        if (!chunk.empty()) buffers.emplace_back(chunk.data(), chunk.size());
      }
      if (buffers.empty()) return boost::none;
      return std::make_pair(std::move(buffers), next_ < chunks_.size());
    }

   private:
    static constexpr std::size_t kChunksPerWrite = 64;
    const value_type& chunks_;
    std::size_t next_ = 0;
  };
};

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<ChunkListBody>;

// Common verbs map directly. Anything else goes through `parse_method` with the raw method text.
Method to_method(http::verb verb, std::string_view text) {
  switch (verb) {
    case http::verb::get:
      return Method::Get;
    case http::verb::head:
      return Method::Head;
    case http::verb::post:
      return Method::Post;
    case http::verb::put:
      return Method::Put;
    case http::verb::delete_:
      return Method::Delete;
    case http::verb::patch:
      return Method::Patch;
    case http::verb::options:
      return Method::Options;
    default:
      return parse_method(text);
  }
}

bool is_safe(Method method) {
  return method == Method::Get || method == Method::Head || method == Method::Options;
}

// The status with which a request that could not be read is refused; nothing when the
// connection just ended (closed, reset, timed out, cancelled by shutdown).
std::optional<unsigned> refusal_status(const beast::error_code& error) {
  // An oversized header, or a request that overflows the session's buffer, gets 431, and an
  // oversized body gets 413. The category test catches every other Beast HTTP parse error as 400,
  // while socket errors and timeouts fall through to nothing.
  if (error == http::error::header_limit || error == http::error::buffer_overflow) return 431;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  if (error.category() == beast::error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

// Any exception from a handler is logged and becomes a 500, so a failing handler never ends the
// connection.
Response run_handler(const Router::Route& route, const Request& request) {
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    log::logger(log::Target::Api).error("Request handler failed: {}", log::bounded(e.what()));
  } catch (...) {
    log::logger(log::Target::Api).error("Request handler failed: unknown error");
  }
  return status_response(500);
}

}  // namespace

class Session;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // With no thread count configured, the pool gets one thread per hardware thread but at least 2,
  // which also covers `hardware_concurrency` reporting 0.
  ServerCore(asio::io_context& io, ServerOptions options, Router router, ServerHooks hooks)
      : io_(io),
        options_(std::move(options)),
        router_(std::move(router)),
        hooks_(std::move(hooks)),
        policy_(options_.host, options_.allowed_origins),
        pool_(options_.blocking_threads != 0
                  ? options_.blocking_threads
                  : std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

  const ServerOptions& options() const { return options_; }
  // `port_` is atomic so that it can be read without taking the mutex.
  std::uint16_t port() const { return port_.load(); }
  std::string address() const {
    std::lock_guard lock(mutex_);
    return address_;
  }

  std::future<void> start(ShutdownSignal shutdown);
  void begin_stop();
  void session_ended(std::uint64_t id);
  // Closes a refused connection so that the refusal reaches the client; takes `fd`.
  void linger(int fd, net::ConnectionSlot slot);

  // The whole answer to one request: host and origin checks, preflight, routing, the
  // handler (on the blocking pool where it asks for it), tracing and the request hook.
  asio::awaitable<BeastResponse> answer(const BeastRequest& request);

 private:
  net::ListenerHooks listener_hooks();
  void start_session(net::AcceptedConnection accepted);
  void finish();
  asio::awaitable<Response> route(const BeastRequest& request, Method method,
                                  std::string_view& pattern);

  asio::io_context& io_;
  const ServerOptions options_;
  const Router router_;
  const ServerHooks hooks_;
  const OriginPolicy policy_;
  asio::thread_pool pool_;
  std::atomic<std::uint16_t> port_{0};
  ShutdownSubscription subscription_;

  mutable std::mutex mutex_;  // guards what follows
  std::unique_ptr<net::Listener> listener_;
  std::string address_;
  bool started_ = false;
  bool stopping_ = false;
  std::uint64_t next_session_id_ = 1;
  // Weak pointers keep this map from holding sessions alive. Each session erases itself through
  // `session_ended`.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::promise<void> stopped_;
};

// One connection: reads requests one after another and answers each, until the peer closes,
// a read times out, a request is malformed, or the server stops.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerCore> core, tcp::socket socket, net::ConnectionSlot slot,
          std::uint64_t id)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        buffer_(core_->options().header_limit + core_->options().body_limit + 64 * 1024),
        slot_(std::move(slot)),
        id_(id) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  asio::awaitable<void> run() {
    try {
      co_await serve();
    } catch (const std::exception& e) {
      auto& log = log::logger(log::Target::Api);
      log.error(log::with_cause(log::with_fields("HTTP connection failed", {{"error", e.what()}}),
                                log, e));
    }
    // Whatever ended `serve`, the socket is shut down for sending and closed, and the core is
    // told, so the session leaves `sessions_` and `on_connection` gets -1.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    core_->session_ended(id_);
  }

  // Runs on the session's strand. An idle connection closes at once; one with a request in
  // progress answers it first.
  void stop() {
    stopping_ = true;
    // The read is cancelled only while it waits for a new request and no byte of one has arrived.
    // A request already started is read and answered, and its response then goes out without
    // keep-alive.
    if (reading_ && buffer_.size() == 0 && !(parser_ && parser_->got_some())) stream_.cancel();
  }

 private:
  asio::awaitable<void> serve() {
    const auto& options = core_->options();
    for (;;) {
      // While stopping, bytes of a further request already in the buffer are still served before
      // the loop ends.
      if (stopping_ && buffer_.size() == 0) co_return;
      // A fresh parser for each request, with the limits applied again each time.
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser_->body_limit(options.body_limit);
      // This one timeout covers both the idle wait for a request and the reading of all of it.
      stream_.expires_after(options.read_timeout);
      reading_ = true;
      auto [read_error, read_bytes] =
          co_await http::async_read(stream_, buffer_, *parser_, kNoThrow);
      reading_ = false;
      if (read_error) {
        if (auto status = refusal_status(read_error)) co_await refuse(*status, read_error);
        co_return;
      }

      const BeastRequest& request = parser_->get();
      BeastResponse response = co_await core_->answer(request);
      // Keep-alive holds only if the client asked for it and the server is not stopping. This is
      // how open connections end during shutdown.
      response.keep_alive(request.keep_alive() && !stopping_);
      stream_.expires_after(options.read_timeout);
      auto [write_error, written] = co_await http::async_write(stream_, response, kNoThrow);
      if (write_error || !response.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> refuse(unsigned status, const beast::error_code& error) {
    log::logger(log::Target::Api)
        .debug(log::with_fields("rejected malformed request",
                                {{"status", std::to_string(status)}, {"error", error.message()}}));
    // An empty HTTP/1.1 answer. `prepare_payload` gives it Content-Length 0.
    BeastResponse response{static_cast<http::status>(status), 11};
    response.keep_alive(false);
    response.prepare_payload();
    stream_.expires_after(kLingerTime);
    auto [write_error, written] = co_await http::async_write(stream_, response, kNoThrow);
    if (write_error) co_return;
    beast::error_code release_error;
    // The descriptor is taken out of the socket so that closing in `run` does not close it, and
    // the listener lingers on it instead. If releasing fails, `run` closes the socket as usual.
    auto fd = stream_.socket().release(release_error);
    if (!release_error) core_->linger(fd, std::move(slot_));
  }

  std::shared_ptr<ServerCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::ConnectionSlot slot_;
  const std::uint64_t id_;
  bool reading_ = false;
  bool stopping_ = false;
};

net::ListenerHooks ServerCore::listener_hooks() {
  // A weak pointer keeps the listener's hooks from holding the core alive. Once the core is gone,
  // an accepted descriptor is just closed.
  std::weak_ptr<ServerCore> weak = shared_from_this();
  net::ListenerHooks hooks;
  hooks.on_accept = [weak](net::AcceptedConnection accepted) {
    if (auto core = weak.lock()) {
      core->start_session(std::move(accepted));
    } else {
      ::close(accepted.fd);
    }
  };
  hooks.on_accept_error = [](const std::string& error, bool peer_gone) {
    // A connection that went away before it was accepted concerns nobody else.
    if (!peer_gone) log::logger(log::Target::Api).error("accept error: {}", log::bounded(error));
  };
  hooks.on_idle = [weak] {
    if (auto core = weak.lock()) core->finish();
  };
  return hooks;
}

std::future<void> ServerCore::start(ShutdownSignal shutdown) {
  net::Listener* listener = nullptr;
  {
    // The listener is created under the lock but bound outside it. `started_` is set only after a
    // successful bind, so `begin_stop` does nothing until then.
    std::lock_guard lock(mutex_);
    if (started_) throw Error("The REST API server was already started");
    net::ListenerOptions options;
    options.host = options_.host;
    options.port = options_.port;
    listener_ = std::make_unique<net::Listener>(io_, std::move(options), listener_hooks());
    listener = listener_.get();
  }
  listener->bind();
  port_ = listener->port();
  log::logger(log::Target::Api).info("REST API listening on {}:{}", options_.host, options_.port);
  auto stopped = stopped_.get_future();
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    address_ = listener->address();
  }
  listener->start();
  std::weak_ptr<ServerCore> weak = shared_from_this();
  // The shutdown subscription comes last, once the listener is running, and reaches the core only
  // while it still exists.
  subscription_ = shutdown.on_fire([weak] {
    if (auto core = weak.lock()) core->begin_stop();
  });
  return stopped;
}

void ServerCore::begin_stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex_);
    // `begin_stop` runs only once even though both the shutdown signal and `~Server` call it.
    if (!started_ || stopping_) return;
    stopping_ = true;
    listener_->stop();
    for (auto& [id, weak] : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  // `stop` is posted to each session's strand because session state is touched only there. This
  // happens after the lock is released.
  for (auto& session : open) {
    asio::post(session->executor(), [session] { session->stop(); });
  }
}

void ServerCore::start_session(net::AcceptedConnection accepted) {
  // Each connection gets its own strand, so a session's coroutine and its `stop` never run at
  // once.
  tcp::socket socket(asio::make_strand(io_));
  beast::error_code adopted;
  socket.assign(accepted.ipv6 ? tcp::v6() : tcp::v4(), accepted.fd, adopted);
  // On failure the socket does not own the descriptor, so it is closed here.
  if (adopted) {
    ::close(accepted.fd);
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    // A connection accepted while stopping is dropped, and the socket's destructor closes it. No
    // `on_connection` call is made, so the +1/-1 counts stay paired.
    if (stopping_) return;
    auto id = next_session_id_++;
    session = std::make_shared<Session>(shared_from_this(), std::move(socket),
                                        std::move(accepted.slot), id);
    sessions_.emplace(id, session);
  }
  if (hooks_.on_connection) hooks_.on_connection(1);
  // The lambda holds the shared pointer, which keeps the session alive until `run` finishes.
  asio::co_spawn(
      session->executor(), [session] { return session->run(); }, asio::detached);
}

void ServerCore::session_ended(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
  }
  if (hooks_.on_connection) hooks_.on_connection(-1);
}

void ServerCore::linger(int fd, net::ConnectionSlot slot) {
  std::lock_guard lock(mutex_);
  // `listener_` is guarded by the mutex, so the call is made under it.
  listener_->linger(fd, std::move(slot), kLingerTime, kLingerBytes);
}

void ServerCore::finish() {
  // Accepting has ended and every connection has closed, so no handler runs any more.
  pool_.join();
  log::logger(log::Target::Api).debug("REST API server stopped");
  stopped_.set_value();
}

asio::awaitable<Response> ServerCore::route(const BeastRequest& request, Method method,
                                            std::string_view& pattern) {
  std::string_view target = request.target();
  auto query_start = target.find('?');
  // For "/api/messages?limit=5", the path is "/api/messages" and the query (set below) is
  // "limit=5".
  std::string_view path = target.substr(0, query_start);

  auto match = router_.match(method, path);
  // `pattern` views a string owned by `router_`, so it outlives the request. It stays empty when
  // no path matched.
  pattern = match.pattern;
  switch (match.kind) {
    case Router::Match::Kind::NotFound:
      co_return status_response(404);
    case Router::Match::Kind::MethodNotAllowed: {
      auto response = status_response(405);
      response.headers.emplace_back("Allow", match.allow);
      co_return response;
    }
    case Router::Match::Kind::BadPath:
      co_return text_response(400, "text/plain; charset=utf-8",
                              "Invalid URL: invalid percent-encoding in path");
    case Router::Match::Kind::Found:
      break;
  }

  Request view;
  view.method = method;
  view.method_text = request.method_string();
  view.path = path;
  if (query_start != std::string_view::npos) view.query = target.substr(query_start + 1);
  view.body = request.body();
  for (const auto& field : request) view.headers.emplace_back(field.name_string(), field.value());
  view.params = std::move(match.params);

  const Router::Route& found = *match.route;
  // An inline handler runs on the session's strand, without a hop to the pool.
  if (found.execution == Execution::Inline) co_return run_handler(found, view);
  // The handler runs on the pool while this coroutine waits. Capturing by reference works because
  // `found` and `view` live in this frame, which stays suspended until the handler returns.
  co_return co_await asio::co_spawn(
      pool_, [&]() -> asio::awaitable<Response> { co_return run_handler(found, view); },
      asio::use_awaitable);
}

asio::awaitable<BeastResponse> ServerCore::answer(const BeastRequest& request) {
  std::string_view method_text = request.method_string();
  Method method = to_method(request.method(), method_text);
  // The trace starts before the checks, so its duration covers refusals as well as handlers.
  RequestTrace trace(method_text, request.target(), request.version());

  auto origin_field = request.find(http::field::origin);
  std::optional<std::string_view> origin;
  if (origin_field != request.end()) origin = origin_field->value();
  bool cross_origin = origin && policy_.origin_allowed(*origin);
  bool preflight = method == Method::Options &&
                   request.find(http::field::access_control_request_method) != request.end();

  Response response;
  std::string_view pattern;
  auto host = request.find(http::field::host);
  // A missing Host is refused with 400 only for HTTP/1.1 and later; an HTTP/1.0 request without
  // one goes on. A Host that is present but not allowed gets 403.
  if (host == request.end() ? request.version() >= 11 : !policy_.host_allowed(host->value())) {
    // HTTP/1.1 requires Host; a foreign one is a page that reached us through DNS rebinding.
    response = status_response(host == request.end() ? 400 : 403);
  } else if (preflight) {
    // A preflight gets 403 only when it carries an Origin that is not allowed. One with no Origin
    // gets 200.
    response = status_response(origin && !cross_origin ? 403 : 200);
    if (response.status == 200) {
      response.headers.emplace_back("Access-Control-Allow-Methods", "*");
      response.headers.emplace_back("Access-Control-Allow-Headers", "*");
    }
  } else if (origin && !cross_origin && !is_safe(method)) {
    // A foreign page must not change anything (a plain cross-site form can POST).
    response = status_response(403);
  } else {
    response = co_await route(request, method, pattern);
  }

  auto duration = trace.finish(response.status);
  if (hooks_.on_request) {
    hooks_.on_request(RequestRecord{method_text, pattern, response.status, duration});
  }

  BeastResponse out{static_cast<http::status>(response.status), request.version()};
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  // `set` replaces a field, so a handler's own Content-Type header overrides `content_type`.
  for (const auto& [name, value] : response.headers) out.set(name, value);
  if (origin) {
    if (cross_origin) {
      out.set(http::field::access_control_allow_origin, *origin);
      if (!preflight) out.set(http::field::access_control_expose_headers, "*");
    }
    // Vary: Origin is sent whenever an Origin came in, because the CORS headers depend on it.
    out.set(http::field::vary, "Origin");
  }
  // For HEAD the body, usually built by the GET handler, is dropped, but Content-Length still
  // tells what GET would send.
  if (method == Method::Head) {
    out.content_length(ChunkListBody::size(response.body));
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  co_return out;
}

Server::Server(asio::io_context& io, ServerOptions options, Router router, ServerHooks hooks)
    : core_(std::make_shared<ServerCore>(io, std::move(options), std::move(router),
                                         std::move(hooks))) {}

Server::~Server() {
  // Only starts stopping. Sessions hold the core through shared pointers, so it can outlive the
  // Server.
  core_->begin_stop();
}

std::future<void> Server::start(ShutdownSignal shutdown) {
  return core_->start(std::move(shutdown));
}

std::uint16_t Server::port() const {
  return core_->port();
}

std::string Server::address() const {
  return core_->address();
}

}  // namespace pelorin::api
