/*
 * Finds this machine's LAN IPv4 address: get_lan_ip reads the kernel route table, lets
 * default_route_interface pick the interface of a live default route, and takes that interface's
 * first IPv4 address from getifaddrs. A missing or unparseable table, no default route, or an
 * interface without IPv4 all fall back to asking the kernel which local address a UDP socket would
 * use towards a public address.
 */
#include "config_commands/lan_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pelorin::desktop {
namespace {

std::optional<std::string> first_ipv4_of(const std::string& interface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The loop stops at the first match; the list is freed once on every path after getifaddrs
  // succeeds.
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // Entries with no address or a non-IPv4 family are skipped, so an interface with only IPv6
    // gives nothing.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (interface != entry->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> address_towards_internet() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a UDP socket sends no packet; it only fixes the route, after which getsockname
  // shows the chosen source address. Any failing step leaves the answer empty, and the socket is
  // closed either way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) found = text;
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<std::string> default_route_interface(const std::string& route_table) {
  std::istringstream lines(route_table);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped rather than ending the scan.
    if (!(fields >> interface >> destination >> gateway >> flags >> refcnt >> use >> metric >>
          mask)) {
      continue;
    }
    // Flags are hexadecimal, e.g. "0003" gives 3, whose lowest bit marks the route as up; a
    // non-hex field makes stoul throw, which get_lan_ip catches.
    unsigned long flag_bits = std::stoul(flags, nullptr, 16);
    constexpr unsigned long kRouteUp = 0x1;
    if (destination == "00000000" && mask == "00000000" && (flag_bits & kRouteUp)) {
      return interface;
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_lan_ip() {
  std::ifstream routes("/proc/net/route");
  if (routes) {
    std::stringstream table;
    table << routes.rdbuf();
    try {
      if (auto interface = default_route_interface(table.str())) {
        if (auto address = first_ipv4_of(*interface)) return address;
      }
    } catch (const std::exception&) {
      // An unreadable table is the same as no default route.
    }
  }
  return address_towards_internet();
}

}  // namespace pelorin::desktop
