#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::api {

// Who may talk to the API. It has no authentication, so two checks keep web pages away:
// - the Host header must name the API itself (a loopback name, or the configured host), which
//   defeats DNS rebinding (a hostile name that resolves to 127.0.0.1);
// - a browser Origin must be a loopback page, the configured host or one of the extra page
//   origins the caller allows (the desktop application's own page); other origins get no
//   cross-origin headers, and the server refuses their state-changing requests.
class OriginPolicy {
 public:
  // `api_host` is the configured listening host ("127.0.0.1", "::1", "broker.lan", "0.0.0.0").
  // When it is a wildcard address, any IP-literal Host is accepted as well, since the API is
  // then meant to be reached by address from other machines; names still must be loopback ones.
  // `extra_origins` are exact origins ("scheme://host[:port]"), compared without letter case.
  OriginPolicy(std::string_view api_host, std::vector<std::string> extra_origins);

  // `host_header` is the Host header's value ("localhost:7888", "[::1]:7888", "127.0.0.1").
  bool host_allowed(std::string_view host_header) const;
  // `origin` is the Origin header's value ("http://localhost:5173", "null", ...).
  bool origin_allowed(std::string_view origin) const;

 private:
  bool known_host(std::string_view host) const;

  std::string api_host_;  // lower case; IPv6 in brackets; empty for a wildcard
  bool wildcard_ = false;
  std::vector<std::string> extra_origins_;
};

}  // namespace pelorin::api
