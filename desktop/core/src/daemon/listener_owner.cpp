#include "daemon/listener_owner.h"

#if defined(__linux__)
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "net/listener.h"
#endif

namespace pelorin::desktop {

#if defined(__linux__)
namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 in the first four bytes

struct Target {
  bool v6;
  Address address{};
};

struct Listener {
  bool v6;
  Address address{};
  unsigned long uid;
};

constexpr const char* kListenState = "0A";

// The table prints each 32-bit word of the address as a number in host byte order: stored
// back as a number, its bytes are the address's own.
bool parse_address(const std::string& hex, Address& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    std::istringstream(hex.substr(word * 8, 8)) >> std::hex >> value;
    std::memcpy(out.data() + word * 4, &value, 4);
  }
  return true;
}

// The listening sockets on `port` in one of /proc/net/tcp and /proc/net/tcp6; false when the
// table cannot be read.
bool read_listeners(const char* table, bool v6, std::uint16_t port, std::vector<Listener>& out) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    const auto colon = local.find(':');
    if (state != kListenState || colon == std::string::npos) continue;
    unsigned listening_port = 0;
    std::istringstream(local.substr(colon + 1)) >> std::hex >> listening_port;
    Listener listener{v6, {}, uid};
    if (listening_port == port && parse_address(local.substr(0, colon), listener.address))
      out.push_back(listener);
  }
  return true;
}

bool is_zero(const Address& a, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (a[i] != 0) return false;
  return true;
}

bool is_v4_mapped(const Address& a, const Address& v4) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0 && std::memcmp(a.data() + 12, v4.data(), 4) == 0;
}

// How well a listener matches a connection to `target`, the kernel's way: its exact address
// before a wildcard, and for IPv4 an IPv4 wildcard before an IPv6 one; -1 when it cannot take it.
int match(const Listener& l, const Target& target) {
  if (target.v6) {
    if (!l.v6) return -1;
    if (l.address == target.address) return 2;
    return is_zero(l.address, 16) ? 1 : -1;
  }
  if (!l.v6) {
    if (std::memcmp(l.address.data(), target.address.data(), 4) == 0) return 3;
    return is_zero(l.address, 4) ? 1 : -1;
  }
  if (is_v4_mapped(l.address, target.address)) return 3;
  return is_zero(l.address, 16) ? 0 : -1;
}

ListenerOwner owner_for(const Target& target, const std::vector<Listener>& listeners) {
  int best = -1;
  for (const auto& l : listeners) best = std::max(best, match(l, target));
  if (best < 0) return ListenerOwner::Nobody;
  for (const auto& l : listeners)
    if (match(l, target) == best && l.uid != ::geteuid()) return ListenerOwner::AnotherUser;
  return ListenerOwner::ThisUser;
}

// Each address the host stands for, a wildcard one as loopback.
std::vector<Target> targets(const std::string& host) {
  const std::string name = net::unbracketed(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Target> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  for (auto* a = found; a; a = a->ai_next) {
    Target t{a->ai_family == AF_INET6};
    if (a->ai_family == AF_INET) {
      auto ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      if (ip.s_addr == htonl(INADDR_ANY)) ip.s_addr = htonl(INADDR_LOOPBACK);
      std::memcpy(t.address.data(), &ip, 4);
    } else if (a->ai_family == AF_INET6) {
      auto ip = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&ip)) ip = in6addr_loopback;
      std::memcpy(t.address.data(), &ip, 16);
    } else {
      continue;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

ListenerOwner listener_owner(const std::string& host, std::uint16_t port) {
  std::vector<Listener> listeners;
  const bool v4_read = read_listeners("/proc/net/tcp", false, port, listeners);
  const bool v6_read = read_listeners("/proc/net/tcp6", true, port, listeners);
  // A confined /proc (some sandboxes) tells nothing.
  if (!v4_read && !v6_read) return ListenerOwner::Unknown;
  auto owner = ListenerOwner::Nobody;
  for (const auto& target : targets(host)) {
    const auto found = owner_for(target, listeners);
    if (found == ListenerOwner::AnotherUser) return found;
    if (found == ListenerOwner::ThisUser) owner = found;
  }
  return owner;
}

#else

ListenerOwner listener_owner(const std::string&, std::uint16_t) {
  return ListenerOwner::Unknown;
}

#endif

}  // namespace pelorin::desktop
