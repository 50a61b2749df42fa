#pragma once

#include <optional>
#include <string>

namespace pelorin::desktop {

// This machine's address on the local network: the first IPv4 address of the interface that
// carries the default route; else the local address a UDP socket would use towards a public
// address (connecting it sends nothing); else none.
std::optional<std::string> get_lan_ip();

// The interface of the IPv4 default route in a /proc/net/route table, if any.
std::optional<std::string> default_route_interface(const std::string& route_table);

}  // namespace pelorin::desktop
