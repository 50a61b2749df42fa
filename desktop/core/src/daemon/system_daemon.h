#pragma once
// The background-service control of this machine: its service manager (chosen afresh for
// each operation), the /livez probe with the owners of the service's ports, and the engine
// executable looked for beside ours.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "daemon/livez_probe.h"
#include "daemon/service_control.h"

namespace pelorin::desktop {

struct SystemDaemonSettings {
  std::filesystem::path resource_dir;    // where the application's resources live
  std::filesystem::path executable_dir;  // the folder of our own executable
  // The service's REST port on 127.0.0.1 for the probe; none: the address in the user's
  // configuration, which the service runs on.
  std::optional<std::uint16_t> port;
};

class SystemDaemon {
 public:
  // `handover`: the embedded engine's side of a take-over (null: none).
  SystemDaemon(Clock& clock, SystemDaemonSettings settings, EngineHandover* handover);
  ServiceControl& control() { return control_; }

 private:
  LivezProbe probe_;
  ServiceControl control_;
};

// The folder of the running program.
std::filesystem::path own_executable_dir();

}  // namespace pelorin::desktop
