#pragma once
// The texts of the job definitions the two service managers read.
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::desktop {

// The launchd property list with the executable's path filled in as XML character data.
std::string launchd_plist(std::string_view executable);

// The systemd user unit; the path is quoted for ExecStart. `environment` (NAME=value lines)
// contents) is passed on to the engine, so it finds the same per-user folders as the desktop.
// The caller refuses texts with control characters (a unit line cannot hold them).
std::string systemd_unit(std::string_view executable,
                         const std::vector<std::string>& environment = {});

}  // namespace pelorin::desktop
