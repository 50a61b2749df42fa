#pragma once
// Whose listening socket a TCP connection to an address on this machine reaches: another local
// user can take a port in the moment ours is free, and would then answer in our place.
#include <cstdint>
#include <string>

namespace pelorin::desktop {

enum class ListenerOwner {
  Nobody,       // nothing listens there
  ThisUser,     // our effective user
  AnotherUser,  // any other, root included
  Unknown,      // this system does not tell
};

// `host`: an IP address (an IPv6 one with or without brackets) or a name, each address of which
// counts (another user's listener on any of them decides); a wildcard address is reached on
// loopback, as a connection to it would be. On Linux from the owners (uid column) of the
// listening sockets in /proc/net/tcp and /proc/net/tcp6: of those that could take the
// connection, the most specific, as the kernel chooses. Unknown elsewhere, and where neither
// table can be read.
ListenerOwner listener_owner(const std::string& host, std::uint16_t port);

}  // namespace pelorin::desktop
