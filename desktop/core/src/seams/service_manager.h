#pragma once

#include <filesystem>

namespace pelorin::desktop {

// What the system's service manager knows of the per-user agent "com.vantyr.pelorin".
enum class AgentState { NotInstalled, Running, Stopped };

// The per-user service manager (launchd, systemd --user): one agent, addressed by its fixed
// label. Every operation throws pelorin::Error with the manager's own text on failure
// ("Command failed with exit code {code}: {output}", "Unable to locate home directory");
// the callers add their prefix ("Failed to start service: {e}").
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes the agent's definition for `executable` (replacing and unloading an earlier one)
  // and loads it, so it starts now and at each log-in.
  virtual void install(const std::filesystem::path& executable) = 0;
  // Unloads the agent and deletes its definition; fails when the definition cannot be deleted.
  virtual void uninstall() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual AgentState status() = 0;
};

}  // namespace pelorin::desktop
