#pragma once
// Where a program on this machine reaches the engine: its REST API and its MLLP listener.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::desktop {

// The engine's default REST address (the `api` section's defaults), which the page also
// assumes when it is told none.
inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:7888";

// "http://{host}:{port}", with a wildcard host ("0.0.0.0", "::", empty) reached on the loopback
// address and an IPv6 literal in brackets.
std::string api_url(const std::string& host, unsigned port);

// The host to name for a listener configured on `host` that holds `address` (numeric): the
// loopback literal it holds ("127.0.0.1" or "::1"), since a name such as "localhost" may lead a
// client to the other loopback address, where another user's program can listen; otherwise
// `host` as configured (the REST API's Host check accepts loopback literals and the configured
// host, not another address of that name).
std::string listening_host(const std::string& host, const std::string& address);

// The address the engine's listener tries first for `host` (numeric, without brackets),
// resolved as the listener resolves it; empty when it does not resolve.
std::string first_listen_address(const std::string& host);

// The REST address of an engine run on the user's config.yaml, as the background service runs
// it: the file's `api` section, with the engine's defaults for what it leaves out, and a host
// name that resolves first to a loopback address answered as that literal. The default
// address when the file is missing or cannot be read (an engine could not start on it either).
std::string configured_api_url();

struct ListenAddress {
  std::string host;  // as the configuration writes it
  std::uint16_t port = 0;
};

// Where an engine run on the user's config.yaml takes MLLP connections: the file's `tcp`
// section. None when the listener is turned off or left to a port the system picks (port 0);
// the engine's defaults when the file is missing or cannot be read.
std::optional<ListenAddress> configured_mllp_address();

}  // namespace pelorin::desktop
