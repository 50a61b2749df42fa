#pragma once
// Picks this machine's per-user service manager.
#include <memory>
#include <string>

#include "seams/service_manager.h"

namespace pelorin::desktop {

// launchd when `launchctl` is on PATH; else systemd when the user manager answers. Throws
// pelorin::Error when there is neither (the shell then runs embedded) or no home folder.
std::unique_ptr<ServiceManager> choose_service_manager();

// Whether an executable file of that name is found on PATH.
bool on_path(const std::string& program);

}  // namespace pelorin::desktop
