#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::api {

// The request methods the API tells apart; anything else is Other (and gets 405 or 404).
enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "HEAD", ...; "OTHER" for Other.
std::string_view method_name(Method method);
// Parses a method token exactly as sent (methods are case-sensitive).
Method parse_method(std::string_view text);

// Path parameters by name, percent-decoded ("id" -> "0b6c...").
using PathParams = std::vector<std::pair<std::string_view, std::string>>;
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// What a handler sees of one request. The views point into the server's copy of the request
// and stay valid until the handler returns.
struct Request {
  Method method = Method::Get;
  std::string_view method_text;  // as sent, for Other
  std::string_view path;         // without the query
  std::string_view query;        // raw, still percent-encoded, without the "?"
  std::string_view body;
  HeaderList headers;
  PathParams params;

  // The value of a path parameter, or nothing when the route has no such parameter.
  std::optional<std::string_view> param(std::string_view name) const;
  // The first header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Case-insensitive comparison of ASCII text (header names, host names).
bool iequals(std::string_view a, std::string_view b);

}  // namespace pelorin::api
