#pragma once

#include <filesystem>
#include <functional>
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
  using PathSource = std::function<std::filesystem::path()>;
  using Rename = std::function<void(const std::filesystem::path& from,
                                    const std::filesystem::path& to)>;  // throws std::system_error

  // `config_path` defaults to the per-user config.yaml; `rename` to the system's rename.
  explicit ConfigSaver(PathSource config_path = {}, Rename rename = {});

  void save(const nlohmann::json& object);

 private:
  PathSource config_path_;
  Rename rename_;
  std::mutex mutex_;
};

}  // namespace pelorin::desktop
