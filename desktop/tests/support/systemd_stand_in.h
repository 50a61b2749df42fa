#pragma once
// A `systemctl --user` that really runs the unit: the ExecStart of the unit file under
// $XDG_CONFIG_HOME/systemd/user, with its Environment= settings, started in the background in
// a session of its own and stopped with SIGTERM (SIGKILL after 3 s). It lives in a folder put
// first on PATH, as the only program there, so nothing touches the real user's services.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace pelorin::desktop::testing {

class SystemdStandIn {
 public:
  SystemdStandIn();
  // Stops what the unit still runs.
  ~SystemdStandIn();
  SystemdStandIn(const SystemdStandIn&) = delete;
  SystemdStandIn& operator=(const SystemdStandIn&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }
  // The running unit's process, if any.
  std::optional<pid_t> running() const;
  // What the unit's process wrote.
  std::string log() const;

 private:
  TempFolder folder_;
  ScopedEnv path_;
};

}  // namespace pelorin::desktop::testing
