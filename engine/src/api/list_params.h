#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::api {

// The query of GET /api/messages.
struct ListMessagesParams {
  std::optional<std::string> state;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// Reads a URL-encoded query ("state=failed&limit=20"; names and values percent-decoded, "+" as
// a blank). Other keys are ignored. Throws pelorin::Error for a key given twice ("duplicate
// field `limit`") or a `limit` or `offset` that is not an unsigned 64-bit decimal integer.
ListMessagesParams parse_list_params(std::string_view query);

}  // namespace pelorin::api
