#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "service/user_dirs.h"

namespace pelorin::service {

class Engine;

// Hosts the engine in this process: finds the per-user folders, writes a default config.yaml
// on first start, loads and validates the configuration, and starts and stops the engine
// after pre-flight checks that turn a taken port or a read-only folder into a readable
// message. Used by the desktop application and by the standalone executable.
class EmbeddedPelorinService {
 public:
  // The per-user set-up: folders, default configuration file, configuration loaded with the
  // queue forced into the data folder's "queue". Throws pelorin::Error with a message for the
  // user.
  static EmbeddedPelorinService create();
  static EmbeddedPelorinService create(const UserDirs& dirs);

  // A host for a configuration the caller has loaded and validated.
  explicit EmbeddedPelorinService(config::Config config);
  // Logs a warning when a run was not stopped, then stops it and waits for its end.
  ~EmbeddedPelorinService();
  EmbeddedPelorinService(EmbeddedPelorinService&& other) noexcept;
  EmbeddedPelorinService& operator=(EmbeddedPelorinService&&) = delete;

  // Pre-flight checks (ports, then queue and inbox folders), then the engine; returns once the
  // engine is ready (queue open, sinks created, workers running, every enabled listener bound
  // and accepting), waiting at most 10 s for that. Throws pelorin::Error with the failure's
  // text (the one logged); nothing of that run is left running then and the host is as
  // before. Refuses while an earlier run has not ended.
  void start();
  // Asks the engine to stop and waits for it at most `limit` (10 s unless the caller has less
  // time). True when the run has ended: every thread joined, the queue file closed and
  // unlocked. False when it has not ended in time: the host keeps it (a later start is refused;
  // a later stop waits again). Never throws.
  bool stop(std::chrono::milliseconds limit = kStopLimit);
  static constexpr std::chrono::seconds kStopLimit{10};

  // Empties the queue: stops the run (as stop() does), deletes the queue file while holding
  // the queue's own lock (nothing is deleted while a run, this host's or another engine's, can
  // still write it), then starts again with the same configuration (as start() does).
  // `deleted` hears the file's path once it is gone. Throws pelorin::Error with the text for
  // the user: "Failed to delete database file: {reason}" (the engine stays stopped) or
  // "Failed to restart service: {reason}".
  void reset_queue(const std::function<void(const std::filesystem::path& file)>& deleted);

  const config::Config& engine_config() const { return engine_config_; }
  // The address the REST API of the running engine bound, numeric ("127.0.0.1", "::1"; for a
  // host name such as "localhost", the address of it that was bound); empty when no run is
  // ready or the API is disabled.
  std::string api_address() const;

  // Called at most once per run, on an engine thread, when the engine fails after it was
  // ready (a service ended on its own), with that failure's text. Set before start().
  void on_failure(std::function<void(const std::string& error)> handler);

  // Ready once the run the host holds has ended; invalid while it holds none.
  std::shared_future<void> engine_done() const { return engine_done_; }
  // Whether the host holds a run that has not ended (ready, or still stopping).
  bool running() const;

 private:
  void drop_ended_run();

  config::Config engine_config_;
  std::function<void(const std::string&)> failure_handler_;
  std::unique_ptr<Engine> engine_;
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
