#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::testing {

// One request as the receiver read it.
struct HttpRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on, counted from 1

  // The value of the first header called `name` (in any case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
};

// How the receiver answers one request: HttpReply(404, "nope"), HttpReply().after(2s),
// HttpReply(302).header("Location", "/elsewhere").
struct HttpReply {
  HttpReply(int status = 204, std::string body = {}) : status(status), body(std::move(body)) {}
  // Sends exactly `bytes` instead of a well-formed answer, then closes the connection.
  static HttpReply raw_bytes(std::string bytes) {
    HttpReply reply;
    reply.raw = std::move(bytes);
    return reply;
  }
  HttpReply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Waits this long before answering; the wait ends early when the receiver stops.
  HttpReply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  // Closes the connection after the answer.
  HttpReply& then_close() {
    close = true;
    return *this;
  }

  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool close = false;
  std::optional<std::string> raw;
};

// A small HTTP/1.1 server on 127.0.0.1 for tests: it keeps connections alive, records every
// request it reads, and answers each as the test says (204 with no body unless told otherwise).
// One thread per connection; stopping (the destructor) cuts every wait short.
class HttpReceiver {
 public:
  // Listens on 127.0.0.1:`port`; 0 lets the system choose.
  explicit HttpReceiver(std::uint16_t port = 0);
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/webhook") const;

  // Every request from now on gets `reply` (after any queued replies are used up).
  void reply_with(HttpReply reply);
  // Every request from now on gets what `responder` returns for it. It runs on the connection's
  // thread, possibly for several connections at once.
  void reply_with(std::function<HttpReply(const HttpRequest&)> responder);
  // The next request gets `reply`; queued replies are used in order before the standing one.
  void queue_reply(HttpReply reply);

  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been read, or the timeout passes.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connection_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::testing
