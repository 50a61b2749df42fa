#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "api/api_state.h"
#include "common/shutdown.h"

namespace boost::asio {
class io_context;
}
namespace pelorin::config {
struct ApiConfig;
}

namespace pelorin::api {

class Server;

// The engine's REST API: the ten routes over `state`, served on `io` at the address of the
// `api` section, with the HTTP request metrics kept. The caller decides whether to run it
// (`api.enabled`).
class ApiService {
 public:
  ApiService(boost::asio::io_context& io, const config::ApiConfig& api, ApiState state);
  // Stops serving if it still runs, without waiting.
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // Binds and serves; logs "REST API listening on {host}:{port}". Throws pelorin::Error with
  // the system's text when the address cannot be resolved or bound (and logs nothing). Once
  // `shutdown` fires it stops accepting, answers the requests in progress, closes every
  // connection, and then the returned future becomes ready. Keep the service alive until then.
  std::future<void> start(ShutdownSignal shutdown);

  // The bound port (the system's choice when the configuration says 0); 0 before start.
  std::uint16_t port() const;
  // The bound address, numeric (for a host name, the address of it that was bound); empty
  // before start.
  std::string address() const;

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace pelorin::api
