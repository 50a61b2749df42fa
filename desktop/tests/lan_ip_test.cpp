/*
 * Checks how the LAN address is found. default_route_interface reads a table in the
 * /proc/net/route layout and returns the interface of a default route that is up. get_lan_ip is
 * then checked against this machine's real route table: it must answer valid IPv4 text when a
 * default route exists, and nothing when none does.
 */
#include "config_commands/lan_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelorin::desktop {
namespace {

// A default route is a row with Destination 00000000 whose flags include up (1). 0003 qualifies,
// 0002 alone does not. The row may appear anywhere in the table.
TEST(LanIp, DefaultRouteInterfaceFromTheRouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string table;
    std::optional<std::string> interface;
  };
  const Case cases[] = {
      {header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {header + "wlan0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0"},
      {header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",  // not up
       std::nullopt},
      {header, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_route_interface(c.table), c.interface) << c.table;
}

// Reads this machine's real route table to decide what get_lan_ip is expected to answer here.
bool has_default_route() {
  std::ifstream routes("/proc/net/route");
  std::stringstream table;
  table << routes.rdbuf();
  return default_route_interface(table.str()).has_value();
}

TEST(LanIp, AnswersAnIpv4AddressOrNullAndNeverFails) {
  auto address = get_lan_ip();
  if (!has_default_route()) {
    // Only loopback and no route anywhere (a private network namespace): nothing to answer.
    EXPECT_FALSE(address.has_value()) << *address;
    return;
  }
  ASSERT_TRUE(address.has_value());
  in_addr parsed{};
  // inet_pton returns 1 only for valid dotted IPv4 text.
  EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}

}  // namespace
}  // namespace pelorin::desktop
