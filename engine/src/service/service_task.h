#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/shutdown.h"

namespace pelorin::service {

// One started service of an engine run: the sender of its own shutdown signal and a thread
// that waits for the service to end. When the service ends with an error, or without having
// been told to stop, the thread logs that at ERROR and hands the same text to `ended_early`.
class ServiceTask {
 public:
  // Words a failure of the service (given the error's text) as the log and the host show it.
  using Describe = std::function<std::string(const std::string& error)>;

  // `running` is what the service's start gave for `sender`'s signal; `name` ("Worker pool")
  // words an end that nobody asked for.
  ServiceTask(std::string name, ShutdownSender sender, std::future<void> running, Describe describe,
              std::function<void(const std::string& failure)> ended_early);
  // Asks the service to stop and waits for it, however long that takes.
  ~ServiceTask();
  ServiceTask(const ServiceTask&) = delete;
  ServiceTask& operator=(const ServiceTask&) = delete;

  // Fires the service's shutdown signal.
  void stop();
  // True once the service has ended, by `deadline` at the latest.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Waits for the service's end and for this task's thread.
  void join();

 private:
  ShutdownSender sender_;
  ShutdownSignal signal_;
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace pelorin::service
