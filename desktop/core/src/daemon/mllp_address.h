#pragma once
// Where the background service takes MLLP connections: the `tcp` section of the user's
// config.yaml, which it runs on.
#include <cstdint>
#include <optional>
#include <string>

namespace pelorin::desktop {

struct ListenAddress {
  std::string host;  // as the configuration writes it
  std::uint16_t port = 0;
};

// None when the listener is turned off or left to a port the system picks (port 0); the
// engine's defaults when the file is missing or cannot be read.
std::optional<ListenAddress> configured_mllp_address();

}  // namespace pelorin::desktop
