#pragma once

#include <filesystem>
#include <future>
#include <optional>

#include "common/shutdown.h"
#include "config/config.h"
#include "service/user_dirs.h"

namespace pelorin::service {

// Hosts the engine in this process: finds the per-user folders, writes a default config.yaml
// on first start, loads and validates the configuration, and starts and stops the engine run
// as one task, after pre-flight checks that turn a taken port or a read-only folder into a
// readable message. Used by the desktop application and by the standalone executable.
class EmbeddedPelorinService {
 public:
  // The per-user set-up: folders, default configuration file, configuration loaded with the
  // queue forced into the data folder's "queue". Throws pelorin::Error with a message for the
  // user.
  static EmbeddedPelorinService create();
  static EmbeddedPelorinService create(const UserDirs& dirs);

  // A host for a configuration the caller has loaded and validated.
  explicit EmbeddedPelorinService(config::Config config);
  // Logs a warning when the engine was not stopped; the engine then stops on its own.
  ~EmbeddedPelorinService();
  EmbeddedPelorinService(EmbeddedPelorinService&& other) noexcept;
  EmbeddedPelorinService& operator=(EmbeddedPelorinService&&) = delete;

  // Pre-flight checks (ports, then queue and inbox folders), then the engine task. Success
  // means the task was started; failures of the engine's own start reach the log (and
  // engine_done()). Throws pelorin::Error when a check fails; the host is then unchanged.
  void start();
  // Asks the engine to stop and waits for it at most 10 s. Never fails.
  void stop();

  const config::Config& engine_config() const { return engine_config_; }
  // Ready once the engine task has ended; holds the run's error when it failed. Invalid
  // before start and after stop.
  std::shared_future<void> engine_done() const { return engine_done_; }

 private:
  config::Config engine_config_;
  std::optional<ShutdownSender> shutdown_sender_;
  std::shared_future<void> engine_done_;
};

// The configuration file: the per-user configuration folder plus "config.yaml". Creates
// nothing. Throws "Could not determine project directories" when there is no home folder.
std::filesystem::path get_config_file_path();

// Loads `file` (with the queue folder forced to `queue_dir` when given) and validates it, with
// the host's messages for either failure.
config::Config load_engine_config(const std::filesystem::path& file,
                                  const std::optional<std::filesystem::path>& queue_dir);

}  // namespace pelorin::service
