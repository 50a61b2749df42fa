#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/shutdown.h"

namespace pelorin::config {
struct Config;
}
namespace pelorin::queue {
class MessageQueue;
}
namespace pelorin::metrics {
class UptimeReporter;
}
namespace pelorin::worker {
class WorkerPool;
}
namespace pelorin::server {
class TcpServer;
}
namespace pelorin::watcher {
class FileWatcher;
}
namespace pelorin::api {
class ApiService;
}

namespace pelorin::service {

class NetworkRuntime;
class ServiceTask;

// Everything one engine run builds, in the order it builds it: metrics, the network runtime and
// the uptime reporter, the queue, the sinks, the worker pool and - as the configuration
// enables them - the MLLP listener, the inbox watcher and the REST API, each service with a
// shutdown signal of its own. The only place that wires the engine's parts together.
class EngineAssembly {
 public:
  // `service_failed` hears, on a thread of the failing service's task, the text of a started
  // service that failed or ended without being told to (already logged at ERROR).
  EngineAssembly(const config::Config& config,
                 std::function<void(const std::string& failure)> service_failed);
  // Stops what still runs and waits for it, however long that takes, then takes it all down.
  ~EngineAssembly();
  EngineAssembly(const EngineAssembly&) = delete;
  EngineAssembly& operator=(const EngineAssembly&) = delete;

  // Runs the start steps in order. Returns true once the queue is open, the sinks exist, the
  // workers run and every enabled listener is bound and accepting; false when `cancel` fired
  // before that (between two steps). Throws pelorin::Error with the start failure's text when
  // the queue, the sinks, the worker pool or an enabled listener cannot start. Call once.
  bool start(const ShutdownSignal& cancel);

  // The address the REST API bound (numeric; for a host name, the address of it that was
  // bound); empty when it is disabled or not started.
  std::string api_address() const;

  // Fires every started service's signal (in start order) and stops the uptime reporter, then
  // waits for the services: after 30 s it logs that some did not stop and goes on waiting.
  // `announce` logs the shutdown lines of a run that was ready. Then takes everything down:
  // services, runtime threads, and last the queue, whose file is then closed and unlocked.
  void stop(bool announce);

 private:
  void start_runtime();
  void open_queue();
  void start_worker_pool();
  void start_tcp_server();
  void start_file_watcher();
  void start_rest_api();
  void add_task(std::string name, ShutdownSender sender, std::future<void> running,
                std::function<std::string(const std::string&)> describe);
  void wait_for_services(bool announce);
  void take_down();

  const config::Config& config_;
  std::function<void(const std::string&)> service_failed_;
  bool stopped_ = false;

  std::unique_ptr<NetworkRuntime> runtime_;
  std::unique_ptr<metrics::UptimeReporter> uptime_;
  std::shared_ptr<queue::MessageQueue> queue_;
  std::unique_ptr<worker::WorkerPool> pool_;
  std::unique_ptr<server::TcpServer> tcp_;
  std::unique_ptr<watcher::FileWatcher> watcher_;
  std::unique_ptr<api::ApiService> api_;
  std::vector<std::unique_ptr<ServiceTask>> tasks_;  // in start order
};

}  // namespace pelorin::service
