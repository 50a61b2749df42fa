#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::api {

// How the REST API server listens and what it accepts.
struct ServerOptions {
  std::string host = "127.0.0.1";  // a name is resolved; the first address that binds is used
  std::uint16_t port = 7888;       // 0 lets the system choose; Server::port() tells which
  // Page origins allowed cross-origin besides loopback pages and `host` (exact
  // "scheme://host[:port]", e.g. the desktop application's own page).
  std::vector<std::string> allowed_origins;
  std::size_t header_limit = 16 * 1024;  // request line and headers; more gets 431
  std::size_t body_limit = 1024 * 1024;  // more gets 413
  // Time allowed to receive one whole request (also how long an idle keep-alive connection
  // stays open) and to send one answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::size_t blocking_threads = 0;  // threads for blocking handlers; 0: one per hardware thread
};

}  // namespace pelorin::api
