#pragma once
// launchd through `launchctl`, always in the user's own domain gui/<uid>.
#include <filesystem>

#include "seams/service_manager.h"

namespace pelorin::desktop {

class LaunchdBackend final : public ServiceManager {
 public:
  // agents_folder: the user's Library/LaunchAgents.
  LaunchdBackend(std::filesystem::path agents_folder, unsigned uid);

  void install(const std::filesystem::path& executable) override;
  void uninstall() override;
  // Loads the job when it is not loaded (a stopped job is unloaded), then starts it.
  void start() override;
  // Unloads the job, which keeps its file: a plain stop would be undone by KeepAlive.
  void stop() override;
  // Installed: the file is present or launchd knows the label.
  AgentState status() override;

  std::filesystem::path job_file() const;

 private:
  bool loaded();
  void load();
  std::string domain() const;
  std::string target() const;

  std::filesystem::path folder_;
  unsigned uid_;
};

}  // namespace pelorin::desktop
