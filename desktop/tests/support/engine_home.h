#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "service/embedded_service.h"
#include "service/user_dirs.h"
#include "support/temp_dir.h"
#include "support/temp_folder.h"

namespace pelorin::desktop::testing {

// Per-user folders of a fresh temporary home, with a config.yaml whose MLLP listener and REST
// API use free ports, the inbox watcher off and one webhook nobody answers.
class EngineHome {
 public:
  EngineHome();

  const service::UserDirs& dirs() const { return dirs_; }
  std::filesystem::path config_file() const { return dirs_.config_dir / "config.yaml"; }
  std::filesystem::path queue_file() const { return dirs_.data_dir / "queue" / "queue.redb"; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t api_port() const { return api_port_; }

  // HOME and the XDG folders of this home, for a program started on it.
  std::map<std::string, std::string> environment() const;

  std::string config_yaml() const;
  void write_config(const std::string& yaml) const;
  // The host as the application creates it, from these folders.
  std::unique_ptr<service::EmbeddedPelorinService> host() const;

 private:
  pelorin::testing::TempDir temp_;
  service::UserDirs dirs_;
  std::uint16_t tcp_port_;
  std::uint16_t api_port_;
};

// Points HOME and the XDG folders at `home` for the scope, so the shell's start-up task creates
// its host there (as the application does in the user's folders).
class AsUserHome {
 public:
  explicit AsUserHome(const EngineHome& home);

 private:
  ScopedEnv home_, config_, data_;
};

// A user whose folders cannot be created (they would lie below a file): the start-up task's
// host cannot be made, and nothing of the real user's is touched.
class WithoutUserHome {
 public:
  WithoutUserHome();

 private:
  TempFolder folder_;
  ScopedEnv home_, config_, data_;
};

// A valid HL7 message for the MLLP listener.
std::string sample_hl7();

}  // namespace pelorin::desktop::testing
