/*
 * Runs an HTTP/1.1 server on loopback for tests: it records each request and answers first from a
 * FIFO of one-off replies, then from a standing responder. The constructor binds a socket and
 * starts an acceptor thread that polls both the listening socket and a wake pipe. Each accepted
 * connection gets its own handler thread running serve, which parses heads, reads Content-Length
 * or chunked bodies, writes replies and loops while the connection stays keep-alive. All shared
 * state lives in State under one mutex, whose condition variable wakes request waiters and cuts
 * delayed replies short. The destructor sets stopping, shuts down open sockets, wakes the
 * acceptor, then joins the acceptor before the handlers.
 */
#include "support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace pelorin::testing {
namespace {

// A head longer than this, or a body larger than kMaxBodyBytes, ends the connection without a
// reply.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns false on a send error or a zero-byte send; callers then close the connection.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// State is owned through a shared_ptr, and the acceptor and handler threads use it by pointer, so
// it must outlive them; the destructor joins them all.
struct HttpReceiver::State {
  int listen_fd = -1;
  // Writing one byte to wake_pipe[1] makes accept_loop's poll return so that the loop exits.
  int wake_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<HttpRequest> requests;
  // One queued reply is used per request, oldest first, before `responder` is consulted.
  std::deque<HttpReply> queued;
  std::function<HttpReply(const HttpRequest&)> responder = [](const HttpRequest&) {
    return HttpReply{};
  };
  // Counts accepted connections; each request is tagged with its connection's number, starting at
  // 1.
  std::size_t connections = 0;
  // Lets the destructor shut down sockets whose handlers are blocked in recv.
  std::set<int> open_fds;
  std::vector<std::thread> handlers;

  void accept_loop();
  void serve(int fd, std::size_t connection);
  HttpReply reply_for(const HttpRequest& request);
};

HttpReply HttpReceiver::State::reply_for(const HttpRequest& request) {
  std::function<HttpReply(const HttpRequest&)> fn;
  {
    std::lock_guard lock(mutex);
    if (!queued.empty()) {
      HttpReply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    // The responder is copied under the lock and called outside it, so a slow responder does not
    // block other threads, and a reply_with during the call does not affect this call.
    fn = responder;
  }
  return fn(request);
}

void HttpReceiver::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means the receiver is shutting down.
    if (fds[1].revents != 0) return;
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    // Checked under the same lock the destructor holds while it shuts down open_fds, so a
    // connection accepted after that point is closed here rather than left unserved.
    if (stopping) {
      ::close(fd);
      return;
    }
    open_fds.insert(fd);
    std::size_t number = ++connections;
    // Handler threads are kept so that the destructor can join them.
    handlers.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void HttpReceiver::State::serve(int fd, std::size_t connection) {
  std::string buffer;
  char chunk[16 * 1024];
  // Reads until `buffer` holds at least `size` bytes; false when the peer or the receiver stops.
  auto fill = [&](std::size_t size) {
    while (buffer.size() < size) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  auto read_line = [&](std::string& line) {
    for (;;) {
      auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      // read_line gives up once the buffer passes kMaxHeadBytes without a line end; fill(size + 1)
      // asks for at least one more byte.
      if (buffer.size() > kMaxHeadBytes || !fill(buffer.size() + 1)) return false;
    }
  };

  for (;;) {
    // Request head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !fill(buffer.size() + 1)) goto done;
    }
    HttpRequest request;
    request.connection = connection;
    {
      std::string_view head(buffer.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // Needs two distinct spaces: "GET /x HTTP/1.1" gives method GET, target /x and version
      // HTTP/1.1. Because the second space is found by rfind, a target that contains spaces stays
      // whole.
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      request.method = request_line.substr(0, sp1);
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = request_line.substr(sp2 + 1);
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Header names are kept untrimmed; only the values are trimmed.
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
      }
      // Keep-alive is the default only for HTTP/1.1; a Connection header overrides it either way.
      bool keep_alive = version == "HTTP/1.1";
      buffer.erase(0, head_end + 4);  // `head` and `version` end here
      if (auto c = request.header("Connection")) {
        if (iequals(*c, "close")) keep_alive = false;
        if (iequals(*c, "keep-alive")) keep_alive = true;
      }
      // The interim 100 Continue is sent before the body is read, so a client that waits for it
      // goes on to send the body.
      if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) goto done;
      }

      // Body: a fixed length or chunked.
      auto te = request.header("Transfer-Encoding");
      if (te && iequals(*te, "chunked")) {
        for (;;) {
          std::string size_line;
          if (!read_line(size_line)) goto done;
          // The size is in hex, and strtoull stops at a ';' extension: "1a;x" gives 26. Text that
          // is not hex gives 0, which is read as the last chunk.
          std::size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
          if (request.body.size() + size > kMaxBodyBytes) goto done;
          if (size == 0) {
            std::string trailer;
            // Trailer lines are read and dropped until the empty line that ends the chunked body.
            do {
              if (!read_line(trailer)) goto done;
            } while (!trailer.empty());
            break;
          }
          // The two extra bytes are the CRLF after each chunk's data, which is erased but not
          // kept.
          if (!fill(size + 2)) goto done;
          request.body.append(buffer, 0, size);
          buffer.erase(0, size + 2);
        }
      } else if (auto length = request.header("Content-Length")) {
        // With neither chunked encoding nor a length, the body stays empty.
        std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
        if (size > kMaxBodyBytes || !fill(size)) goto done;
        request.body = buffer.substr(0, size);
        buffer.erase(0, size);
      }

      {
        std::lock_guard lock(mutex);
        // The request is recorded before its reply is chosen, so wait_for_requests sees it even
        // while the reply is delayed.
        requests.push_back(request);
      }
      changed.notify_all();

      HttpReply reply = reply_for(request);
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex);
        // The destructor's notify cuts the delay short, and then the connection closes without a
        // reply.
        if (changed.wait_for(lock, reply.delay, [&] { return stopping; })) goto done;
      }
      // A raw reply is sent as it is and always closes the connection, whatever the keep-alive
      // state.
      if (reply.raw) {
        send_all(fd, *reply.raw);
        goto done;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                        // Clients go by the number; the phrase is free text.
                        " Reply\r\n";
      // Bodyless statuses get neither Content-Length nor a body, so reply.body is ignored for
      // them.
      bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
      if (!bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
      bool close_after = reply.close || !keep_alive;
      if (close_after) out += "Connection: close\r\n";
      out += "\r\n";
      if (!bodyless) out += reply.body;
      // A failed send or a close-after reply ends the connection; otherwise the loop reads the
      // next request.
      if (!send_all(fd, out) || close_after) goto done;
    }
  }
// Every exit path removes the fd from open_fds under the mutex before closing it, so the
// destructor never shuts down an fd that is already closed.
done:
  std::lock_guard lock(mutex);
  open_fds.erase(fd);
  ::close(fd);
}

HttpReceiver::HttpReceiver(std::uint16_t port) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  if (::pipe(s.wake_pipe) != 0) throw std::runtime_error("pipe failed");
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int on = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 128) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  // With port 0 the system picks the port, and getsockname reads back which one.
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  // The thread holds a reference to State, which stays valid because the destructor joins the
  // thread before state_ goes away.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpReceiver::~HttpReceiver() {
  auto& s = *state_;
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Shutting the sockets down wakes handlers blocked in recv; the handlers close the fds
    // themselves.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.changed.notify_all();
  char byte = 0;
  [[maybe_unused]] auto written = ::write(s.wake_pipe[1], &byte, 1);
  // Joining the acceptor first guarantees that no handler is added after the list is taken.
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    // The list is swapped out under the lock and joined outside it, because each handler takes the
    // mutex at `done` before it ends.
    handlers.swap(s.handlers);
  }
  for (auto& t : handlers) t.join();
  ::close(s.listen_fd);
  ::close(s.wake_pipe[0]);
  ::close(s.wake_pipe[1]);
}

std::uint16_t HttpReceiver::port() const {
  return state_->port;
}

std::string HttpReceiver::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpReceiver::reply_with(HttpReply reply) {
  // Every request then gets a copy of this same reply.
  reply_with([reply = std::move(reply)](const HttpRequest&) { return reply; });
}

void HttpReceiver::reply_with(std::function<HttpReply(const HttpRequest&)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void HttpReceiver::queue_reply(HttpReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(reply));
}

std::vector<HttpRequest> HttpReceiver::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpReceiver::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool HttpReceiver::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True once `count` requests have arrived, false when the timeout runs out first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t HttpReceiver::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace pelorin::testing
