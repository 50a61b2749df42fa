#pragma once
// Semantic versions, compared by precedence (build metadata ignored).
#include <string_view>

namespace pelorin::desktop {

// True when `offered` ranks above `running`. Throws pelorin::Error for a text that is not a
// semantic version.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace pelorin::desktop
