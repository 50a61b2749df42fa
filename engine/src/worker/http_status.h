#pragma once

#include <string>
#include <string_view>

namespace pelorin::worker {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or empty when the status
// has none.
std::string_view reason_phrase(long status);

// The status number, a blank and its reason phrase: "503 Service Unavailable", or
// "599 <unknown status code>" for a number without a phrase.
std::string status_text(long status);

}  // namespace pelorin::worker
