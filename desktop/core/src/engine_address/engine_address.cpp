/*
 * Works out where a local program reaches the engine. REST URLs are built from a host and port,
 * with wildcard hosts mapped to loopback and IPv6 literals put in brackets. Host names are
 * resolved the way the listener resolves them. The user's config file is read for the REST and
 * MLLP addresses, and its defaults are used when it cannot be loaded.
 */
#include "engine_address/engine_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "config/config.h"
#include "config/overrides.h"
#include "net/listener.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

std::string api_url(const std::string& host, unsigned port) {
  std::string shown = host;
  if (host == "0.0.0.0" || host.empty()) {
    shown = "127.0.0.1";
  } else if (host == "::" || host == "[::]") {
    shown = "[::1]";
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    shown = "[" + host + "]";
  }
  return "http://" + shown + ":" + std::to_string(port);
}

std::string listening_host(const std::string& host, const std::string& address) {
  // For example, host "localhost" bound on "::1" yields "::1", which api_url then puts in
  // brackets.
  return address == "127.0.0.1" || address == "::1" ? address : host;
}

std::string first_listen_address(const std::string& host) {
  const std::string name = net::unbracketed(host);
  if (name.empty()) return {};
  // The listener's resolution: any family, stream sockets, addresses to bind.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // Only the first result is used, since the listener tries that one first; the unique_ptr frees
  // the list on every later return.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  char text[NI_MAXHOST];
  // NI_NUMERICHOST returns the literal address and never a reverse-looked-up name.
  if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

std::string configured_api_url() {
  try {
    const auto config = config::Config::load({.config_path = service::get_config_file_path()});
    const auto& api = config.api;
    return api_url(listening_host(api.host, first_listen_address(api.host)), api.port);
  } catch (const std::exception&) {
    return std::string(kDefaultApiUrl);
  }
}

std::optional<ListenAddress> configured_mllp_address() {
  config::TcpConfig tcp;
  try {
    tcp = config::Config::load({.config_path = service::get_config_file_path()}).tcp;
  } catch (const std::exception&) {
    // The defaults stand.
  }
  // With the listener turned off or on port 0, which the system picks, there is no fixed address
  // to return.
  if (!tcp.enabled || tcp.port == 0) return std::nullopt;
  return ListenAddress{tcp.host, tcp.port};
}

}  // namespace pelorin::desktop
