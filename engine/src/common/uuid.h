#pragma once

#include <string>

namespace pelorin {

// A new random (version 4) UUID as 36 characters of hyphenated lower-case text.
std::string new_uuid_v4();

}  // namespace pelorin
