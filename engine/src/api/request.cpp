/*
 * Maps request method tokens to the Method enum and back, and looks up path parameters and headers
 * on a Request. Each lookup is a linear scan that returns the first match, which suits the few
 * entries a request carries.
 */
#include "api/request.h"

#include <array>

namespace pelorin::api {
namespace {

// Both directions of the mapping read this one table; Method::Other is absent, so it names as
// "OTHER".
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethodNames{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
}};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view method_name(Method method) {
  for (const auto& [m, name] : kMethodNames) {
    if (m == method) return name;
  }
  return "OTHER";
}

Method parse_method(std::string_view text) {
  for (const auto& [m, name] : kMethodNames) {
    // Exact match: "get" parses as Other.
    if (name == text) return m;
  }
  return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII A-Z are folded; other bytes must match exactly.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // The view points into the stored decoded string, so it lives as long as the Request.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first header in list order wins when a name repeats.
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace pelorin::api
