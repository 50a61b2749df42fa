/*
 * Assembles the REST API service. The constructor builds one Server from the api section's host
 * and port, with the desktop scheme as the only allowed origin, a router over the handlers bound
 * to the shared state, and the HTTP metrics hooks. start, port and address forward to that server.
 */
#include "api/api_service.h"

#include "api/handlers.h"
#include "api/http_metrics.h"
#include "api/routes.h"
#include "api/server.h"
#include "config/sections.h"

namespace pelorin::api {
namespace {

// The desktop application serves its built-in pages under a scheme of its own.
const std::vector<std::string> kDesktopOrigins = {"pelorin://app"};

ServerOptions server_options(const config::ApiConfig& api) {
  ServerOptions options;
  options.host = api.host;
  options.port = api.port;
  options.allowed_origins = kDesktopOrigins;
  return options;
}

}  // namespace

// The server is created here but binds nothing until start is called.
ApiService::ApiService(boost::asio::io_context& io, const config::ApiConfig& api, ApiState state)
    : server_(std::make_unique<Server>(io, server_options(api),
                                       make_router(route_handlers(std::move(state))),
                                       http_metrics_hooks())) {}

ApiService::~ApiService() = default;

std::future<void> ApiService::start(ShutdownSignal shutdown) {
  return server_->start(std::move(shutdown));
}

std::uint16_t ApiService::port() const {
  return server_->port();
}

std::string ApiService::address() const {
  return server_->address();
}

}  // namespace pelorin::api
