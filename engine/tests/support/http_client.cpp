/*
 * Sends HTTP/1.1 requests over one loopback TCP connection and parses the answers from a byte
 * buffer that fill() tops up with recv. read_response waits for the blank line that ends the head,
 * parses the status and headers, then takes a body by Content-Length or up to the end of the
 * connection. Any bytes past one answer stay in buffer_ for the next answer on the same
 * connection. The send and receive timeouts set in the constructor make a silent server end in an
 * exception from fill. wait_closed and connection_refused check the state of a connection without
 * parsing an answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelorin::testing {
namespace {

// Folds only ASCII letters, and strings of unequal length fail at once.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
    auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

// Only spaces and tabs are stripped, from both ends: "  10 \t" becomes "10".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns -1 when connect fails, with errno put back after close(), so that connection_refused can
// still read ECONNREFUSED.
int open_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Disables Nagle coalescing so that small request writes go out at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : port_(port) {
  fd_ = open_connection(port);
  if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  timeval tv{};
  // Splits the timeout into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target,
                                 const HttpHeaders& headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || iequal(name, "Host");
    text.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) text.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  // A POST with an empty body still gets "Content-Length: 0", so the server knows that no body
  // follows.
  if (!body.empty() || method == "POST") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  send_raw(text);
  return read_response(method == "HEAD");
}

void HttpClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE exception instead of a SIGPIPE that would end
    // the test process. Partial sends loop until every byte is written.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpClient::fill() {
  char chunk[16384];
  for (;;) {
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // A zero read is end of stream. An EAGAIN comes from the SO_RCVTIMEO set in the constructor,
    // so it means the timeout ran out.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("recv: timed out");
    // A reset is treated like an orderly close.
    if (errno == ECONNRESET) return false;
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
}

HttpResponse HttpClient::read_response(bool head) {
  std::size_t header_end;
  // A read may also bring bytes of the body or of the next answer; they stay in buffer_.
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection closed before an answer");
  }
  std::string_view head_text(buffer_.data(), header_end);
  HttpResponse response;

  auto line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) throw std::runtime_error("malformed status line");
  // The status is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  // stoi throws when they are not digits.
  response.status = std::stoi(std::string(status_line.substr(space + 1, 3)));

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped, not rejected.
    if (colon == std::string_view::npos) continue;
    response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  // Drops the head and its blank line, leaving any body bytes at the front of the buffer.
  buffer_.erase(0, header_end + 4);

  // Answers to HEAD, 1xx, 204 and 304 have no body, so reading one would block until the timeout.
  bool no_body =
      head || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (no_body) return response;
  if (auto length = response.header("Content-Length")) {
    auto size = static_cast<std::size_t>(std::stoull(*length));
    while (buffer_.size() < size) {
      if (!fill()) throw std::runtime_error("connection closed inside the body");
    }
    // Bytes past `size` stay in the buffer for the next answer on this connection.
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return response;
  }
  // No length: the body runs to the end of the connection.
  while (fill()) {
  }
  // clear() puts the moved-from buffer into a known empty state for later requests.
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

bool HttpClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is taken from the fixed deadline on each pass, so EINTR and skipped data do
    // not stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // Data read here is thrown away; an EAGAIN or more data goes back to poll.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

bool connection_refused(std::uint16_t port) {
  int fd = open_connection(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Only ECONNREFUSED counts; any other connect failure gives false.
  return errno == ECONNREFUSED;
}

}  // namespace pelorin::testing
