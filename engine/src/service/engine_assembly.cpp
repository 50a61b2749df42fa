/*
 * Builds the engine's parts in a fixed order and takes them down afterwards. start() brings up the
 * network runtime and the uptime reporter, opens the queue, then starts the worker pool, TCP
 * server, file watcher and REST API as configured, checking the cancel signal between steps. Each
 * started service becomes a ServiceTask with its own shutdown sender and a describe function for
 * its failure text. stop() signals every task, waits for them against one shared deadline and
 * joins them, then releases the services, drains the runtime and closes the queue last. The
 * destructor also calls stop(), and a flag makes it run only once.
 */
#include "service/engine_assembly.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "api/api_service.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "metrics/uptime_reporter.h"
#include "queue/message_queue.h"
#include "server/tcp_server.h"
#include "service/network_runtime.h"
#include "service/own_files.h"
#include "service/service_task.h"
#include "watcher/file_watcher.h"
#include "worker/create_sinks.h"
#include "worker/worker_pool.h"

namespace pelorin::service {
namespace {

// This is one deadline for all services together, not for each service: wait_for_services computes
// it once.
constexpr auto kStopTimeout = std::chrono::seconds(30);
// Once every service has ended, what is left on the runtime is a few short handlers.
constexpr auto kRuntimeDrain = std::chrono::seconds(5);

// The form in which the start-up line shows the optional database directory.
std::string debug_form(const std::optional<std::filesystem::path>& dir) {
  // The output mimics an optional's debug print: None, or the path in Some("...") with quotes and
  // backslashes escaped, so a"b becomes Some("a\"b").
  if (!dir) return "None";
  std::string out = "Some(\"";
  for (char c : dir->string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string address_text(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// How a listener's failure reads, at start and later alike.
std::string listener_failure(std::string_view what, const std::string& addr,
                             const std::string& error) {
  return std::string(what) + " failed on " + addr + ": " + error +
         ". Check if port is available or firewall is blocking.";
}

void feed_queue_depth(queue::MessageQueue& queue) {
  // On every stats report, one gauge per message state is set under that state's label, so each
  // state is reported even when its count is zero.
  queue.set_stats_listener([](const queue::QueueStats& s) {
    auto& depth = metrics::queue_depth();
    for (auto state : queue::kMessageStates) {
      depth.with(label(state)).set(static_cast<std::int64_t>(s[state]));
    }
  });
}

// Starts a service with a shutdown signal of its own; a start that throws is logged at ERROR
// as `describe` words it and thrown again with that text.
template <class Start>
std::pair<ShutdownSender, std::future<void>> start_service(
    Start&& start, const std::function<std::string(const std::string&)>& describe) {
  ShutdownSender sender;
  try {
    // The sender stays with the caller, who can fire it later; if start throws, nothing is
    // returned and nothing reaches tasks_.
    auto running = start(sender.signal());
    return {std::move(sender), std::move(running)};
  } catch (const std::exception& e) {
    auto text = describe(e.what());
    log::logger(log::Target::Host).error(text);
    // The original exception travels with the worded text.
    throw Error(text, e);
  }
}

}  // namespace

EngineAssembly::EngineAssembly(const config::Config& config,
                               std::function<void(const std::string&)> service_failed)
    : config_(config), service_failed_(std::move(service_failed)) {}

EngineAssembly::~EngineAssembly() {
  stop(false);
}

bool EngineAssembly::start(const ShutdownSignal& cancel) {
  // The runtime comes first because the uptime reporter, TCP server and REST API all run on its io
  // context.
  start_runtime();
  open_queue();
  // Cancellation is checked only between steps; a step in progress completes, and whatever it
  // started is taken down by stop().
  if (cancel.fired()) return false;
  start_worker_pool();
  if (cancel.fired()) return false;
  if (config_.tcp.enabled) start_tcp_server();
  if (cancel.fired()) return false;
  if (config_.watcher.enabled && config_.watcher.directory) start_file_watcher();
  if (cancel.fired()) return false;
  if (config_.api.enabled) start_rest_api();
  // A stop that arrives during the last step still makes the result false, so the run never
  // becomes Ready after a stop request.
  return !cancel.fired();
}

void EngineAssembly::start_runtime() {
  metrics::init();
  log::logger(log::Target::Host).info("📊 Metrics initialized");
  runtime_ = std::make_unique<NetworkRuntime>();
  uptime_ =
      std::make_unique<metrics::UptimeReporter>(runtime_->io(), std::chrono::steady_clock::now());
}

void EngineAssembly::open_queue() {
  auto& log = log::logger(log::Target::Host);
  log.info("🚀 Pelorin v" PELORIN_VERSION " starting (embedded)");
  log.info("Initializing message queue with redb...");
  log.info("  Database directory: {}", debug_form(config_.redb.data_dir));
  try {
    // narrow_own_files sits in the same try, so its failure is also reported as a failed queue
    // initialization.
    narrow_own_files(config_);
    queue_ = queue::MessageQueue::open(config_.redb, config_.workers.max_attempts);
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to initialize message queue database: ") + e.what() +
                    ". Check database directory permissions and disk space.",
                e);
  }
  // The depth metrics are hooked up only after the queue has opened.
  feed_queue_depth(*queue_);
  log.info("✓ Message queue initialized");
}

void EngineAssembly::start_worker_pool() {
  auto& log = log::logger(log::Target::Host);
  log.info("Configuring message sinks...");
  std::vector<std::shared_ptr<worker::Sink>> sinks;
  try {
    sinks = worker::create_sinks(config_.sinks);
  } catch (const std::exception& e) {
    throw Error(
        std::string("Failed to create message sinks: ") + e.what() + ". Check sink configuration.",
        e);
  }
  log.info("✓ {} sinks configured", sinks.size());

  // The pool, like the listeners and the watcher, gets queue_; take_down releases all of them
  // before queue_ itself.
  pool_ = std::make_unique<worker::WorkerPool>(std::move(sinks), config_.msh_overrides, queue_,
                                               config_.workers);
  auto describe = [](const std::string& error) { return "Worker pool failed: " + error; };
  auto [sender, running] = start_service(
      [&](ShutdownSignal signal) { return pool_->start(std::move(signal)); }, describe);
  // describe is handed to the task as well as used for the start error, so later failures are
  // worded the same way.
  add_task("Worker pool", std::move(sender), std::move(running), describe);
  log.info("👷 Worker pool started with {} threads", config_.workers.count);
}

void EngineAssembly::start_tcp_server() {
  const auto& tcp = config_.tcp;
  log::logger(log::Target::Host).info("Starting TCP server on {}:{}...", tcp.host, tcp.port);
  tcp_ = std::make_unique<server::TcpServer>(tcp, queue_, runtime_->io());
  auto describe = [addr = address_text(tcp.host, tcp.port)](const std::string& error) {
    return listener_failure("TCP server", addr, error);
  };
  auto [sender, running] = start_service(
      [&](ShutdownSignal signal) { return tcp_->start(std::move(signal)); }, describe);
  add_task("TCP server", std::move(sender), std::move(running), describe);
  log::logger(log::Target::Host).info("✓ TCP server listening on {}:{}", tcp.host, tcp.port);
}

void EngineAssembly::start_file_watcher() {
  auto& log = log::logger(log::Target::Host);
  const auto dir = *config_.watcher.directory;
  log.info("Starting file watcher for: {}", dir.string());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
    log.warn("Watch directory does not exist, attempting to create: {}", dir.string());
    // If the missing inbox cannot be created, only the watcher is skipped, with an error logged,
    // and the start goes on.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log.error("Failed to create watch directory '{}': {}. File watcher will be disabled.",
                dir.string(), ec.message());
      return;
    }
    log.info("✓ Created watch directory: {}", dir.string());
  }

  auto section = config_.watcher;
  section.directory = dir;
  watcher_ = std::make_unique<watcher::FileWatcher>(section, queue_);
  auto describe = [dir](const std::string& error) {
    return "File watcher failed for '" + dir.string() + "': " + error +
           ". Check directory permissions.";
  };
  // An inbox that cannot be watched leaves the rest of the engine running.
  try {
    auto [sender, running] =
        start_service([&](ShutdownSignal signal) { return watcher_->start(signal); }, describe);
    add_task("File watcher", std::move(sender), std::move(running), describe);
  } catch (const std::exception&) {
    // start_service has already logged the error; dropping watcher_ leaves take_down nothing to
    // release for it.
    watcher_.reset();
    return;
  }
  log.info("✓ File watcher monitoring: {}", dir.string());
}

void EngineAssembly::start_rest_api() {
  const auto& api = config_.api;
  log::logger(log::Target::Host).info("Starting REST API on {}:{}...", api.host, api.port);
  api_ = std::make_unique<api::ApiService>(
      runtime_->io(), api, api::ApiState{queue_, std::make_shared<const config::Config>(config_)});
  auto describe = [addr = address_text(api.host, api.port)](const std::string& error) {
    return listener_failure("REST API", addr, error);
  };
  auto [sender, running] = start_service(
      [&](ShutdownSignal signal) { return api_->start(std::move(signal)); }, describe);
  add_task("REST API", std::move(sender), std::move(running), describe);
  log::logger(log::Target::Host).info("✓ REST API listening on http://{}:{}", api.host, api.port);
}

std::string EngineAssembly::api_address() const {
  return api_ ? api_->address() : std::string();
}

void EngineAssembly::add_task(std::string name, ShutdownSender sender, std::future<void> running,
                              std::function<std::string(const std::string&)> describe) {
  // Each task gets service_failed_, the callback through which the engine decides between failing
  // the start and reporting to on_failure.
  tasks_.push_back(std::make_unique<ServiceTask>(std::move(name), std::move(sender),
                                                 std::move(running), std::move(describe),
                                                 service_failed_));
}

void EngineAssembly::stop(bool announce) {
  // stop() is reached from Engine::run and again from the destructor; the flag turns the second
  // call into a no-op.
  if (stopped_) return;
  stopped_ = true;
  if (announce)
    log::logger(log::Target::Host)
        .info("🛑 Shutdown signal received, stopping embedded services...");
  // All tasks are signalled before any is waited on, so the services wind down in parallel rather
  // than one after another.
  for (auto& task : tasks_) task->stop();
  if (uptime_) uptime_->stop();
  wait_for_services(announce);
  take_down();
}

void EngineAssembly::wait_for_services(bool announce) {
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  bool all_stopped = true;
  // wait_until is called first in the expression, so every task is waited on up to the shared
  // deadline even after an earlier one has timed out.
  for (auto& task : tasks_) all_stopped = task->wait_until(deadline) && all_stopped;
  if (!all_stopped) {
    log::logger(log::Target::Host).warn("Some embedded services did not stop within timeout");
  } else if (announce) {
    log::logger(log::Target::Host).info("All embedded services stopped successfully");
  }
  // The run keeps everything it owns until the last service has ended: a service still
  // running may still write the queue.
  for (auto& task : tasks_) task->join();
}

void EngineAssembly::take_down() {
  // Tasks go first, then the API, watcher, TCP server and pool, then the uptime reporter, then the
  // runtime drain, and the queue last.
  tasks_.clear();
  api_.reset();
  watcher_.reset();
  tcp_.reset();
  pool_.reset();
  uptime_.reset();
  // Handlers still queued on the runtime may hold the last references to a stopped service
  // (and through it to the queue); they run before the queue is closed.
  if (runtime_) runtime_->finish(kRuntimeDrain);
  // An owner other than queue_ is only reported; queue_ is released either way, so the queue
  // closes only when that other owner lets go.
  if (queue_ && queue_.use_count() != 1) {
    log::logger(log::Target::Host)
        .error("The message queue is still in use after every service has stopped");
  }
  queue_.reset();
  runtime_.reset();
}

}  // namespace pelorin::service
