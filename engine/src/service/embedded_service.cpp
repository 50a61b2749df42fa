/*
 * Sets up and drives an engine inside the host process for a per-user installation. create() finds
 * the user folders and creates the config and inbox folders when they are missing. It writes an
 * owner-only config.yaml only if none exists, then loads and validates that file through
 * load_engine_config. start() runs pre-flight checks, constructs an Engine and waits up to
 * kStartWait for the start's outcome. The host keeps the Engine, and a shared future completed
 * when the run reaches Stopped, only for a run that became Ready or could not be stopped; stop(),
 * drop_ended_run() and reset_queue() release a held run once it has stopped.
 */
#include "service/embedded_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "config/overrides.h"
#include "queue/engine_lock.h"
#include "queue/queue_directory.h"
#include "service/default_config.h"
#include "service/engine.h"
#include "service/preflight.h"

namespace pelorin::service {
namespace {

namespace fs = std::filesystem;

// Upper bound on start()'s wait for the start outcome; its count also appears in the timeout
// message, as in "within 10 seconds".
constexpr auto kStartWait = std::chrono::seconds(10);

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // Any error reading the status makes the answer false, so an unreadable path is treated as
  // missing and the later create reports the real error.
  return fs::exists(fs::status(path, ec)) && !ec;
}

void create_directory(const fs::path& dir, std::string_view what, fs::perms perms) {
  log::logger(log::Target::Host).info("Creating {} directory: {}", what, dir.string());
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Permissions are set only after creation succeeded, and only on the leaf folder, not on any
  // parents create_directories made.
  if (!ec) fs::permissions(dir, perms, ec);
  if (ec) {
    // A failed creation and a failed permission change end in the same message, which carries the
    // OS error text.
    throw Error("Failed to create " + std::string(what) + " directory '" + dir.string() +
                "': " + ec.message() + ". Please check directory permissions.");
  }
  log::logger(log::Target::Host).info("✓ Created {} directory: {}", what, dir.string());
}

// The configuration can hold webhook secrets: only its owner may read it.
void write_private_file(const fs::path& path, const std::string& text) {
  // The error is recorded inside the block but thrown after it, so the stream is closed before
  // chmod touches the file.
  std::string error;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A stream that failed to open skips the write but still reaches the check below, so an open
    // failure and a write failure are reported alike, with errno's text.
    if (out) out << text;
    out.flush();
    if (!out) error = std::strerror(errno);
  }
  // chmod runs only when the write succeeded; 0600 leaves read and write to the owner alone.
  if (error.empty() && ::chmod(path.c_str(), 0600) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    throw Error("Failed to write default config file '" + path.string() + "': " + error +
                ". Please check file permissions.");
  }
}

}  // namespace

fs::path get_config_file_path() {
  auto dirs = find_user_dirs();
  if (!dirs) throw Error("Could not determine project directories");
  return dirs->config_dir / "config.yaml";
}

config::Config load_engine_config(const fs::path& file, const std::optional<fs::path>& queue_dir) {
  config::Config config;
  try {
    config::ConfigOverrides overrides;
    overrides.config_path = file;
    // When queue_dir is given it overrides the queue folder named in the file.
    overrides.redb_data_dir = queue_dir;
    config = config::Config::load(overrides);
  } catch (const std::exception& e) {
    throw Error("Failed to load configuration from '" + file.string() + "': " + e.what() +
                ". Please check the config file syntax.");
  }
  try {
    config::Config::validate(config);
  } catch (const std::exception& e) {
    throw Error(std::string("Configuration validation failed: ") + e.what() +
                ". Please check your config settings.");
  }
  return config;
}

EmbeddedPelorinService EmbeddedPelorinService::create() {
  auto dirs = find_user_dirs();
  if (!dirs) {
    throw Error(
        "Failed to determine project directories. Platform-specific user directories may not be "
        "available.");
  }
  return create(*dirs);
}

// The order matters: folders first, then the default config, which embeds watch_dir's path, then
// loading. An existing config.yaml is never overwritten.
EmbeddedPelorinService EmbeddedPelorinService::create(const UserDirs& dirs) {
  auto& log = log::logger(log::Target::Host);
  auto config_path = dirs.config_dir / "config.yaml";
  auto watch_dir = dirs.data_dir / "inbox";
  log.info("Platform directories detected:");
  log.info("  Config dir: {}", dirs.config_dir.string());
  log.info("  Data dir: {}", dirs.data_dir.string());
  log.info("  Watch dir: {}", watch_dir.string());

  if (!path_exists(dirs.config_dir))
    create_directory(dirs.config_dir, "config", fs::perms::owner_all);
  if (!path_exists(watch_dir)) {
    // Unlike the owner-only config folder, the inbox gets mode 0755: others may list and read it
    // but not write into it.
    create_directory(watch_dir, "watch",
                     fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  }
  if (!path_exists(config_path)) {
    log.info("Creating default config file: {}", config_path.string());
    write_private_file(config_path, default_config_yaml(watch_dir));
    log.info("✓ Created default config file: {}", config_path.string());
  }

  log.info("Loading Pelorin config from: {}", config_path.string());
  // The queue folder derived from the user folders replaces any queue folder set in the file.
  auto config = load_engine_config(config_path, dirs.queue_dir());
  log.info("✓ Pelorin configuration loaded and validated successfully");
  return EmbeddedPelorinService(std::move(config));
}

EmbeddedPelorinService::EmbeddedPelorinService(config::Config config)
    : engine_config_(std::move(config)) {}

// The held run moves along with its done future; the source is left with a null engine and an
// invalid future, so its destructor neither warns nor waits.
EmbeddedPelorinService::EmbeddedPelorinService(EmbeddedPelorinService&& other) noexcept
    : engine_config_(std::move(other.engine_config_)),
      failure_handler_(std::move(other.failure_handler_)),
      engine_(std::move(other.engine_)),
      engine_done_(std::exchange(other.engine_done_, {})) {}

EmbeddedPelorinService::~EmbeddedPelorinService() {
  if (engine_)
    log::logger(log::Target::Host).warn("EmbeddedPelorinService dropped without proper shutdown");
  // The engine's own destructor stops the run and waits for it: nothing is left behind.
}

void EmbeddedPelorinService::on_failure(std::function<void(const std::string& error)> handler) {
  failure_handler_ = std::move(handler);
}

bool EmbeddedPelorinService::running() const {
  // A held run counts as running in every state but Stopped; with no held run the answer is false.
  return engine_ && engine_->state() != EngineState::Stopped;
}

std::string EmbeddedPelorinService::api_address() const {
  return engine_ ? engine_->api_address() : std::string();
}

void EmbeddedPelorinService::drop_ended_run() {
  // A run that ended on its own, for example after failing past Ready, is released so start() can
  // begin a new one; a run still Stopping stays held.
  if (engine_ && engine_->state() == EngineState::Stopped) {
    engine_.reset();
    engine_done_ = {};
  }
}

void EmbeddedPelorinService::start() {
  auto& log = log::logger(log::Target::Host);
  const auto& c = engine_config_;
  log.info("Starting embedded Pelorin service");
  drop_ended_run();
  // Any run still held here has not ended, and the message tells a Stopping run from an active
  // one.
  if (engine_) {
    throw Error(engine_->state() == EngineState::Stopping
                    ? "The previous engine run is still stopping; try again once it has stopped"
                    : "The engine is already running; stop it first");
  }
  log.info("Running pre-flight validation checks...");
  // The checks run before any engine exists, so a taken port fails fast with a message naming the
  // address rather than failing deep inside the start.
  if (c.tcp.enabled && !is_port_available(c.tcp.host, c.tcp.port)) {
    throw Error("TCP port " + c.tcp.host + ":" + std::to_string(c.tcp.port) +
                " is already in use. Please close the application using this port or change the "
                "port in settings.");
  }
  if (c.api.enabled && !is_port_available(c.api.host, c.api.port)) {
    throw Error("API port " + c.api.host + ":" + std::to_string(c.api.port) +
                " is already in use. Please close the application using this port or change the "
                "port in settings.");
  }
  // Folders are checked only if they already exist; missing ones are not checked here.
  if (c.redb.data_dir && path_exists(*c.redb.data_dir)) validate_directory_access(*c.redb.data_dir);
  if (c.watcher.enabled && c.watcher.directory && path_exists(*c.watcher.directory)) {
    validate_directory_access(*c.watcher.directory);
  }
  log.info("✓ All pre-flight checks passed");

  // The promise is shared with the observer, which completes it on the engine thread when Stopped
  // is entered; the shared future lets several engine_done() callers wait on the same end.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future().share();
  EngineObserver observer;
  observer.on_state = [ended](EngineState state) {
    if (state == EngineState::Stopped) ended->set_value();
  };
  // The handler is copied now, so calling on_failure() after start() does not reach this run.
  observer.on_failure = failure_handler_;
  auto engine = std::make_unique<Engine>(engine_config_, std::move(observer));

  std::string failure;
  // wait_started reports how the start ended, not the current state, so a run that became Ready
  // and then failed during the wait still counts as started.
  switch (engine->wait_started(kStartWait)) {
    case EngineState::Ready:
      engine_ = std::move(engine);
      engine_done_ = std::move(done);
      log.info("Embedded Pelorin service started");
      return;
    case EngineState::Starting:
      failure = "The engine did not become ready within " + std::to_string(kStartWait.count()) +
                " seconds";
      break;
    case EngineState::Failed:
      failure = engine->start_failure();
      break;
    // This covers Stopping, meaning a stop came before Ready, and any other outcome.
    default:
      failure = "The engine was stopped before it was ready";
      break;
  }
  log.error("Embedded Pelorin service error: {}", log::bounded(failure));
  // Whatever the run had started is taken down before the failure is reported; a run that
  // cannot end in time stays with the host, which then refuses to start another.
  engine->request_stop();
  // Only a run that cannot stop within kStopLimit is kept, together with its future; otherwise the
  // Engine is destroyed when it leaves scope and the host holds no run.
  if (!engine->wait_stopped(kStopLimit)) {
    engine_ = std::move(engine);
    engine_done_ = std::move(done);
  }
  throw Error(failure);
}

bool EmbeddedPelorinService::stop(std::chrono::milliseconds limit) {
  auto& log = log::logger(log::Target::Host);
  log.info("Stopping embedded Pelorin service");
  // With no held run there is nothing to stop, and that counts as stopped.
  if (!engine_) return true;
  engine_->request_stop();
  // On timeout the engine stays held, so a later stop() waits again and start() refuses.
  if (!engine_->wait_stopped(limit)) {
    log.warn("Embedded Pelorin service stop timed out");
    return false;
  }
  log.info("Embedded Pelorin service stopped successfully");
  engine_.reset();
  engine_done_ = {};
  return true;
}

void EmbeddedPelorinService::reset_queue(const std::function<void(const fs::path& file)>& deleted) {
  // stop() uses its default limit of kStopLimit, the 10 seconds the message names.
  if (!stop()) throw Error("Failed to delete database file: engine did not stop within 10 seconds");
  const auto database = queue::queue_database_path(engine_config_.redb.data_dir);
  try {
    // The callback is called only when one was given and the file was actually deleted.
    if (queue::delete_unused_database(database) && deleted) deleted(database);
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to delete database file: ") + e.what());
  }
  try {
    // start() is reached only after a successful delete, so a failed delete leaves the engine
    // stopped.
    start();
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to restart service: ") + e.what());
  }
}

}  // namespace pelorin::service
