/*
 * Decides whether a Host or Origin header names the API. Both paths go through host_of(), which
 * yields a lower-cased host with IPv6 kept in brackets. The constructor puts the configured host
 * into that same form, so a plain string comparison is enough. known_host() is shared by both
 * checks. Only host_allowed() also accepts IP literals, and only when the configured host is a
 * wildcard.
 */
#include "api/origin_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "api/request.h"

namespace pelorin::api {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames{"localhost", "127.0.0.1", "[::1]"};

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  });
  return out;
}

// The host part of "host[:port]" or "[v6]:port", lower-cased; nothing when malformed.
std::optional<std::string> host_of(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  // For the bracketed form the brackets stay in `host`, matching "[::1]" and the bracketed
  // api_host_.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // A port must be a colon and at most five digits. Its value is not range-checked, and a bare
    // trailing colon passes.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // These characters would let the text after them pose as a different host ("localhost@evil").
  for (char c : host) {
    // No user info, paths or spaces in a host.
    if (c == '@' || c == '/' || c == '?' || c == '#' || c == '\\' ||
        static_cast<unsigned char>(c) <= 0x20) {
      return std::nullopt;
    }
  }
  return to_lower(host);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  // A bracketed host is tried as IPv6 without its brackets; anything else only as dotted IPv4. A
  // name therefore never counts as a literal.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

bool is_loopback_name(std::string_view host) {
  return std::find(kLoopbackNames.begin(), kLoopbackNames.end(), host) != kLoopbackNames.end();
}

}  // namespace

OriginPolicy::OriginPolicy(std::string_view api_host, std::vector<std::string> extra_origins)
    : extra_origins_(std::move(extra_origins)) {
  std::string host = to_lower(api_host);
  // A bare IPv6 host such as "::1" becomes "[::1]", the form host_of() returns, so the two can
  // compare equal.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  wildcard_ = host == "0.0.0.0" || host == "[::]";
  // A wildcard leaves api_host_ empty, so known_host() then matches loopback names only.
  if (!wildcard_) api_host_ = std::move(host);
}

bool OriginPolicy::known_host(std::string_view host) const {
  return is_loopback_name(host) || (!api_host_.empty() && host == api_host_);
}

bool OriginPolicy::host_allowed(std::string_view host_header) const {
  auto host = host_of(host_header);
  if (!host) return false;
  return known_host(*host) || (wildcard_ && is_ip_literal(*host));
}

bool OriginPolicy::origin_allowed(std::string_view origin) const {
  // Extra origins match as whole strings ignoring case, so a different port or a trailing slash
  // does not match.
  for (const auto& extra : extra_origins_) {
    if (iequals(extra, origin)) return true;
  }
  auto separator = origin.find("://");
  // "null" and other origins without "://" are refused here.
  if (separator == std::string_view::npos) return false;
  auto scheme = to_lower(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https") return false;
  auto host = host_of(origin.substr(separator + 3));
  return host && known_host(*host);
}

}  // namespace pelorin::api
