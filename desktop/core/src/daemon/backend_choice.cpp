/*
 * Picks the per-user service manager that will run the engine: launchd when launchctl is on PATH,
 * else systemd when systemctl is on PATH and a user manager answers, else it throws. Launchd is
 * tried first, so a system with both programs gets launchd.
 */
#include "daemon/backend_choice.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/error.h"
#include "daemon/launchd_backend.h"
#include "daemon/process_runner.h"
#include "daemon/systemd_backend.h"
#include "daemon/user_files.h"

namespace pelorin::desktop {

// Each PATH entry is tried in order; empty entries are skipped, so the current folder is never
// searched, and a match must be both executable and a regular file, so a folder of that name does
// not count.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / program;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec))
      return true;
  }
  return false;
}

std::unique_ptr<ServiceManager> choose_service_manager() {
  if (on_path("launchctl"))
    return std::make_unique<LaunchdBackend>(home_directory() / "Library" / "LaunchAgents",
                                            ::getuid());
  // The query must succeed, so systemctl without a running user manager falls through to the
  // error.
  if (on_path("systemctl") &&
      succeeded(run_process({"systemctl", "--user", "show", "--property=Version"}))) {
    std::filesystem::path config;
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to ~/.config,
    // and unit files go under <config>/systemd/user.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
      config = xdg;
    else
      config = home_directory() / ".config";
    // The user manager's own environment may lack the folders this session uses; the engine
    // must find the same configuration and queue as the embedded one did.
    std::vector<std::string> environment;
    // The same absolute-only rule decides which of the two variables are passed on, as NAME=value
    // entries.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      if (const char* value = std::getenv(name); value && value[0] == '/')
        environment.push_back(std::string(name) + "=" + value);
    return std::make_unique<SystemdBackend>(config / "systemd" / "user", std::move(environment));
  }
  throw Error("No per-user service manager found (neither launchctl nor a systemd user manager)");
}

}  // namespace pelorin::desktop
