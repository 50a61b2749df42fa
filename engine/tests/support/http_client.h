#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A blocking HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests. Requests on one
// client share its connection (keep-alive). Every read gives up after `timeout` with an
// exception, so a test never hangs on a silent server.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer. A Host header ("127.0.0.1:<port>") is added unless
  // `headers` has one; Content-Length is added when there is a body or the method is POST.
  HttpResponse request(std::string_view method, std::string_view target,
                       const HttpHeaders& headers = {}, std::string_view body = {});
  HttpResponse get(std::string_view target, const HttpHeaders& headers = {}) {
    return request("GET", target, headers);
  }

  // Writes bytes as they are (malformed requests, partial requests).
  void send_raw(std::string_view bytes);
  // Reads one answer; `head` when it answers a HEAD request (no body follows).
  HttpResponse read_response(bool head = false);
  // True when the server closes the connection (end of stream or reset) before `timeout`;
  // bytes that arrive first are skipped.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Reads more bytes into buffer_; false at end of stream.
  bool fill();

  int fd_ = -1;
  std::uint16_t port_;
  std::string buffer_;
};

// True when a TCP connection to 127.0.0.1:`port` is refused.
bool connection_refused(std::uint16_t port);

}  // namespace pelorin::testing
