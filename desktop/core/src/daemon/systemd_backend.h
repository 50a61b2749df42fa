#pragma once
// A systemd user unit driven through `systemctl --user`.
#include <filesystem>
#include <string>
#include <vector>

#include "seams/service_manager.h"

namespace pelorin::desktop {

class SystemdBackend final : public ServiceManager {
 public:
  // units_folder: $XDG_CONFIG_HOME/systemd/user (or ~/.config/systemd/user). environment:
  // NAME=value settings the engine is to run with (the desktop's per-user folders).
  explicit SystemdBackend(std::filesystem::path units_folder,
                          std::vector<std::string> environment = {});

  // Writes the unit, reloads the manager, enables it (started at each log-in) and starts it.
  void install(const std::filesystem::path& executable) override;
  void uninstall() override;
  void start() override;
  void stop() override;
  // Installed: the unit file is present or the manager knows the unit.
  AgentState status() override;

  std::filesystem::path job_file() const;
  static std::string unit_name();

 private:
  std::filesystem::path folder_;
  std::vector<std::string> environment_;
};

}  // namespace pelorin::desktop
