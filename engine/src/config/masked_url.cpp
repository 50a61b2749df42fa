#include "config/masked_url.h"

#include <array>

#include "common/url_decode.h"

namespace pelorin::config {
namespace {

constexpr std::string_view kMask = "***";

// The parameter name as it is compared: decoded, lower case, without "-", "_" and ".".
std::string normalized_name(std::string_view name) {
  std::string out;
  for (char c : form_decode(name)) {
    if (c == '-' || c == '_' || c == '.') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool carries_credentials(std::string_view name) {
  const std::string n = normalized_name(name);
  static constexpr std::array<std::string_view, 4> kWhole = {"key", "code", "sig", "pwd"};
  static constexpr std::array<std::string_view, 6> kParts = {"token", "secret",    "pass",
                                                             "auth",  "signature", "credential"};
  for (auto whole : kWhole) {
    if (n == whole) return true;
  }
  if (n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0) return true;
  for (auto part : kParts) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

// The user information's password, between the first ":" and the last "@" of the authority.
void mask_password(std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return;
  const auto authority_begin = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  if (authority_end == authority_begin) return;
  const auto at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority_begin) return;
  const auto colon = url.find(':', authority_begin);
  if (colon == std::string::npos || colon > at) return;
  url.replace(colon + 1, at - colon - 1, kMask);
}

void mask_query(std::string& url) {
  const auto query_begin = url.find('?');
  if (query_begin == std::string::npos) return;
  auto query_end = url.find('#', query_begin);
  if (query_end == std::string::npos) query_end = url.size();
  std::string masked;
  std::size_t pos = query_begin + 1;
  while (pos <= query_end) {
    auto pair_end = url.find_first_of("&;", pos);
    if (pair_end == std::string::npos || pair_end > query_end) pair_end = query_end;
    const std::string_view pair(url.data() + pos, pair_end - pos);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && carries_credentials(pair.substr(0, eq))) {
      masked.append(pair.substr(0, eq + 1)).append(kMask);
    } else {
      masked.append(pair);
    }
    if (pair_end < query_end) masked += url[pair_end];
    pos = pair_end + 1;
  }
  url.replace(query_begin + 1, query_end - query_begin - 1, masked);
}

}  // namespace

std::string mask_url_credentials(std::string_view url) {
  std::string out(url);
  mask_query(out);
  mask_password(out);
  return out;
}

}  // namespace pelorin::config
