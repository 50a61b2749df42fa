#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "api/request_observer.h"
#include "api/router.h"
#include "api/server_options.h"
#include "common/shutdown.h"

namespace boost::asio {
class io_context;
}

namespace pelorin::api {

class ServerCore;

// The REST API's HTTP/1.1 server on the engine's shared io_context: keep-alive, bounded
// requests, the origin policy, request tracing, and blocking handlers on a pool of its own.
class Server {
 public:
  Server(boost::asio::io_context& io, ServerOptions options, Router router, ServerHooks hooks = {});
  // Stops the server if it still runs (as the shutdown signal would) without waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on the io_context's threads. Throws pelorin::Error with the
  // system's text when the address cannot be resolved or bound; logs nothing then.
  // When `shutdown` fires the server stops accepting, answers the requests in progress,
  // closes every connection, and then the returned future becomes ready. Call once.
  std::future<void> start(ShutdownSignal shutdown);

  // The bound port (the chosen one when the options asked for port 0); 0 before start.
  std::uint16_t port() const;
  // The bound address, numeric ("127.0.0.1", "::1"; for a host name the address of it that
  // was bound); empty before start.
  std::string address() const;

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace pelorin::api
