#pragma once

#include <string>
#include <string_view>

namespace pelorin::config {

// A webhook URL as it may be shown (in logs and at GET /api/config). What could carry a
// credential is known by where it stands, not by its name, and becomes "***":
// - the whole user information, before the last "@" of the authority;
// - the value of every query parameter;
// - the fragment's values: the fragment is read as parameters like the query (split on "&" and
//   ";"), so "#token=abc" keeps its name and "#abc" shows as "#***".
// A query or fragment part without "=" may be a bare token, so it is masked whole; empty parts
// stay empty.
//   "https://tok@host:8443/hook?ward=3&flag#sig=x" ->
//   "https://***@host:8443/hook?ward=***&***#sig=***"
// The scheme, host, port, path and parameter names stay as typed; the configuration itself
// keeps the real URL.
std::string mask_url_credentials(std::string_view url);

}  // namespace pelorin::config
