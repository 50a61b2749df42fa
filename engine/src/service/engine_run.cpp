#include "service/engine_run.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_service.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "metrics/uptime_reporter.h"
#include "queue/message_queue.h"
#include "server/tcp_server.h"
#include "watcher/file_watcher.h"
#include "worker/create_sinks.h"
#include "worker/worker_pool.h"

namespace pelorin::service {
namespace {

constexpr auto kStopTimeout = std::chrono::seconds(30);

const std::shared_ptr<spdlog::logger>& logger() {
  static auto instance = log::get("app_lib::embedded_service");
  return instance;
}

// The shared network runtime: one io_context run by one thread per hardware thread.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A started service: the sender of its own shutdown signal and the end of its task.
struct ServiceTask {
  ShutdownSender stop;
  std::future<void> ended;
};

// Starts a service in a task of its own: `start` is given the service's shutdown signal and
// returns the future of the running service; a failure, at start or later, is handed to
// `on_failure` (which logs it). The task lets go of the service before it reports its end,
// so that once every task has ended nothing of the services is left running.
ServiceTask spawn_service(std::function<std::future<void>(ShutdownSignal)> start,
                          std::function<void(const std::exception&)> on_failure) {
  ShutdownSender sender;
  std::promise<void> ended;
  ServiceTask task{std::move(sender), ended.get_future()};
  std::thread([start = std::move(start), on_failure = std::move(on_failure),
               signal = task.stop.signal(), ended = std::move(ended)]() mutable {
    {
      auto run = std::move(start);
      try {
        run(signal).get();
      } catch (const std::exception& e) {
        on_failure(e);
      }
    }
    ended.set_value();
  }).detach();
  return task;
}

// The form in which the start-up line shows the optional database directory.
std::string debug_form(const std::optional<std::filesystem::path>& dir) {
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

void feed_queue_depth(queue::MessageQueue& queue) {
  queue.set_stats_listener([](const queue::QueueStats& s) {
    auto& depth = metrics::queue_depth();
    depth.with("pending").set(static_cast<std::int64_t>(s.pending));
    depth.with("processing").set(static_cast<std::int64_t>(s.processing));
    depth.with("retrying").set(static_cast<std::int64_t>(s.retrying));
    depth.with("completed").set(static_cast<std::int64_t>(s.completed));
    depth.with("failed").set(static_cast<std::int64_t>(s.failed));
    depth.with("cancelled").set(static_cast<std::int64_t>(s.cancelled));
  });
}

}  // namespace

void run_pelorin_service(const config::Config& config, ShutdownSignal shutdown) {
  const auto& log = logger();
  metrics::init();
  log->info("📊 Metrics initialized");

  // Services that outlive the stop time-out keep using the runtime, so it is then left to
  // them rather than destroyed under their feet (see the end of this function).
  auto runtime = std::make_unique<Runtime>();
  auto uptime = std::make_unique<metrics::UptimeReporter>(runtime->io(),
                                                          std::chrono::steady_clock::now());

  log->info("🚀 Pelorin v" PELORIN_VERSION " starting (embedded)");
  log->info("Initializing message queue with redb...");
  log->info("  Database directory: {}", debug_form(config.redb.data_dir));
  std::shared_ptr<queue::MessageQueue> queue;
  try {
    queue = queue::MessageQueue::open(config.redb, config.workers.max_attempts);
  } catch (const std::exception& e) {
    uptime->stop();
    throw Error(std::string("Failed to initialize message queue database: ") + e.what() +
                ". Check database directory permissions and disk space.");
  }
  feed_queue_depth(*queue);
  log->info("✓ Message queue initialized");

  log->info("Configuring message sinks...");
  std::vector<std::shared_ptr<worker::Sink>> sinks;
  try {
    sinks = worker::create_sinks(config.sinks);
  } catch (const std::exception& e) {
    uptime->stop();
    throw Error(std::string("Failed to create message sinks: ") + e.what() +
                ". Check sink configuration.");
  }
  log->info("✓ {} sinks configured", sinks.size());

  std::vector<ServiceTask> tasks;
  {
    auto pool = std::make_shared<worker::WorkerPool>(std::move(sinks), config.msh_overrides, queue,
                                                     config.workers);
    tasks.push_back(spawn_service(
        [pool](ShutdownSignal signal) { return pool->start(std::move(signal)); },
        [&log](const std::exception& e) { log->error("Worker pool failed: {}", e.what()); }));
    log->info("👷 Worker pool started with {} threads", config.workers.count);
  }

  if (config.tcp.enabled) {
    const auto& tcp = config.tcp;
    log->info("Starting TCP server on {}:{}...", tcp.host, tcp.port);
    auto server = std::make_shared<server::TcpServer>(tcp, queue, runtime->io());
    tasks.push_back(spawn_service(
        [server](ShutdownSignal signal) { return server->start(std::move(signal)); },
        [&log, addr = address_text(tcp.host, tcp.port)](const std::exception& e) {
          log->error("TCP server failed on {}: {}. Check if port is available or firewall is "
                     "blocking.",
                     addr, e.what());
        }));
    log->info("✓ TCP server listening on {}:{}", tcp.host, tcp.port);
  }

  if (config.watcher.enabled && config.watcher.directory) {
    auto dir = *config.watcher.directory;
    log->info("Starting file watcher for: {}", dir.string());
    bool ready = true;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
      log->warn("Watch directory does not exist, attempting to create: {}", dir.string());
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        log->error("Failed to create watch directory '{}': {}. File watcher will be disabled.",
                   dir.string(), ec.message());
        ready = false;
      } else {
        log->info("✓ Created watch directory: {}", dir.string());
      }
    }
    if (ready) {
      auto section = config.watcher;
      section.directory = dir;
      auto watcher = std::make_shared<watcher::FileWatcher>(section, queue);
      tasks.push_back(spawn_service(
          [watcher](ShutdownSignal signal) { return watcher->start(signal); },
          [&log, dir](const std::exception& e) {
            log->error("File watcher failed for '{}': {}. Check directory permissions.",
                       dir.string(), e.what());
          }));
      log->info("✓ File watcher monitoring: {}", dir.string());
    }
  }

  if (config.api.enabled) {
    const auto& api = config.api;
    log->info("Starting REST API on {}:{}...", api.host, api.port);
    auto service = std::make_shared<api::ApiService>(
        runtime->io(), api, api::ApiState{queue, std::make_shared<const config::Config>(config)});
    tasks.push_back(spawn_service(
        [service](ShutdownSignal signal) { return service->start(std::move(signal)); },
        [&log, addr = address_text(api.host, api.port)](const std::exception& e) {
          log->error("REST API failed on {}: {}. Check if port is available or firewall is "
                     "blocking.",
                     addr, e.what());
        }));
    log->info("✓ REST API listening on http://{}:{}", api.host, api.port);
  }

  log->info("✅ Embedded Pelorin is ready and processing messages");
  shutdown.wait();

  log->info("🛑 Shutdown signal received, stopping embedded services...");
  for (auto& task : tasks) task.stop.fire();
  uptime->stop();
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  bool all_stopped = true;
  for (auto& task : tasks) {
    if (task.ended.wait_until(deadline) != std::future_status::ready) all_stopped = false;
  }
  if (all_stopped) {
    log->info("All embedded services stopped successfully");
  } else {
    log->warn("Some embedded services did not stop within timeout");
    // The services still running use the runtime and the queue; both are left to them (the
    // queue stays held, so no later run can open it while they last).
    uptime.release();
    runtime.release();
  }
  log->info("👋 Embedded Pelorin shutdown complete");
}

}  // namespace pelorin::service
