/*
 * Splits the URL at its first '#' and then at the first '?' before that, copies the scheme,
 * authority and path with any user information replaced, then masks each query and fragment
 * parameter.
 */
#include "config/masked_url.h"

namespace pelorin::config {
namespace {

constexpr std::string_view kMask = "***";

// "a=1&b;c=" as "a=***&***;c=***".
void append_masked_parameters(std::string& out, std::string_view parameters) {
  for (;;) {
    const auto end = parameters.find_first_of("&;");
    const auto part = parameters.substr(0, end);
    if (!part.empty()) {
      if (const auto eq = part.find('='); eq != std::string_view::npos) {
        out.append(part.substr(0, eq + 1));
      }
      out.append(kMask);
    }
    if (end == std::string_view::npos) return;
    // Separators are copied as they stand, so empty parts survive: "a&&b" gives "***&&***".
    out += parameters[end];
    parameters.remove_prefix(end + 1);
  }
}

}  // namespace

std::string mask_url_credentials(std::string_view url) {
  const auto fragment = url.find('#');
  const auto before_fragment = url.substr(0, fragment);
  const auto query = before_fragment.find('?');
  auto head = before_fragment.substr(0, query);  // scheme, authority and path

  std::string out;
  out.reserve(url.size());
  if (const auto scheme_end = head.find("://"); scheme_end != std::string_view::npos) {
    const auto authority_begin = scheme_end + 3;
    auto authority = head.substr(authority_begin);
    // Only the authority, up to the first '/', is searched, so an '@' in the path is not taken as
    // user information.
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(head.substr(0, authority_begin)).append(kMask);
      head.remove_prefix(authority_begin + at);
    }
  }
  out.append(head);
  if (query != std::string_view::npos) {
    out += '?';
    append_masked_parameters(out, before_fragment.substr(query + 1));
  }
  if (fragment != std::string_view::npos) {
    out += '#';
    append_masked_parameters(out, url.substr(fragment + 1));
  }
  return out;
}

}  // namespace pelorin::config
