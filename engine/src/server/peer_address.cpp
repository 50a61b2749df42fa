#include "server/peer_address.h"

namespace pelorin::server {

std::string peer_address_text(std::string_view address, std::uint16_t port) {
  std::string text;
  // Only IPv6 addresses contain colons; they are bracketed so the port stays apart.
  if (address.find(':') != std::string_view::npos) {
    text.append("[").append(address).append("]");
  } else {
    text.append(address);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace pelorin::server
