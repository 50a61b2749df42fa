#pragma once

#include <filesystem>
#include <optional>

namespace pelorin::service {

// The per-user folders of the application "pelorin".
struct UserDirs {
  std::filesystem::path config_dir;  // holds config.yaml
  std::filesystem::path data_dir;    // holds "inbox" and "queue"

  // The queue folder the hosts give the engine unless a configuration file names another.
  std::filesystem::path queue_dir() const { return data_dir / "queue"; }
};

// Linux follows the XDG base directories ($XDG_CONFIG_HOME/pelorin, default ~/.config/pelorin;
// $XDG_DATA_HOME/pelorin, default ~/.local/share/pelorin); macOS uses one folder,
// ~/Library/Application Support/pelorin, for both. Nothing when no home folder can be found.
std::optional<UserDirs> find_user_dirs();

}  // namespace pelorin::service
