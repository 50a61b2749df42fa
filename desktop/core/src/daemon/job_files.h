#pragma once
// The texts of the job definitions the two service managers read.
#include <string>
#include <string_view>

namespace pelorin::desktop {

// The launchd property list with the executable's path filled in as XML character data.
std::string launchd_plist(std::string_view executable);

// The systemd user unit; the path is quoted for ExecStart. The caller refuses paths with
// control characters (a unit line cannot hold them).
std::string systemd_unit(std::string_view executable);

}  // namespace pelorin::desktop
