#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::server {

// A peer's socket address as text: "127.0.0.1:51234", or "[::1]:51234" for an IPv6 address.
std::string peer_address_text(std::string_view address, std::uint16_t port);

}  // namespace pelorin::server
