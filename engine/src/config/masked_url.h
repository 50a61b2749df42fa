#pragma once

#include <string>
#include <string_view>

namespace pelorin::config {

// A webhook URL as it may be shown (in logs and at GET /api/config): the password of its
// user information and the values of query parameters that carry credentials become "***".
//   "https://user:pw@host/hook?token=abc&ward=3" -> "https://user:***@host/hook?token=***&ward=3"
// A parameter carries credentials when its name, in lower case and without "-", "_" and ".",
// is "key", "code" (function keys), "sig" or "pwd", ends in "key", or contains "token",
// "secret", "pass", "auth", "signature" or "credential". Everything else stays as typed; the
// configuration itself keeps the real URL.
std::string mask_url_credentials(std::string_view url);

}  // namespace pelorin::config
