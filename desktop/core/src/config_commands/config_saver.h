#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>

namespace pelorin::desktop {

// Writes the settings page's configuration to config.yaml. One save at a time: the previous
// file is kept as config.yaml.backup (0600), the new text goes to config.yaml.tmp (created
// 0600, exclusively, never through a link), is synced and renamed over the file, and the
// folder is synced. A refusal leaves config.yaml as it was. Throws pelorin::Error with the
// text for the page.
class ConfigSaver {
 public:
  virtual ~ConfigSaver() = default;

  // Saves to the per-user config.yaml.
  void save(const nlohmann::json& object);

 protected:
  // Puts the temporary file in the configuration file's place: the system's rename. Throws
  // std::system_error.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  std::mutex mutex_;
};

}  // namespace pelorin::desktop
