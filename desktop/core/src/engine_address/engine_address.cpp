#include "engine_address/engine_address.h"

#include "config/config.h"
#include "config/overrides.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

std::string api_url(const std::string& host, unsigned port) {
  std::string shown = host;
  if (host == "0.0.0.0" || host.empty()) {
    shown = "127.0.0.1";
  } else if (host == "::" || host == "[::]") {
    shown = "[::1]";
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    shown = "[" + host + "]";
  }
  return "http://" + shown + ":" + std::to_string(port);
}

std::string configured_api_url() {
  try {
    const auto config = config::Config::load({.config_path = service::get_config_file_path()});
    return api_url(config.api.host, config.api.port);
  } catch (const std::exception&) {
    return std::string(kDefaultApiUrl);
  }
}

}  // namespace pelorin::desktop
