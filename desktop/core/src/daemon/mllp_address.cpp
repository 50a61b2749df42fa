/*
 * Reads the tcp section of the user's configuration into a listen address, keeping TcpConfig's
 * defaults when loading throws.
 */
#include "daemon/mllp_address.h"

#include "config/config.h"
#include "config/overrides.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

std::optional<ListenAddress> configured_mllp_address() {
  config::TcpConfig tcp;
  try {
    tcp = config::Config::load({.config_path = service::get_config_file_path()}).tcp;
  } catch (const std::exception&) {
    // The defaults stand.
  }
  if (!tcp.enabled || tcp.port == 0) return std::nullopt;
  return ListenAddress{tcp.host, tcp.port};
}

}  // namespace pelorin::desktop
