/*
 * Gives each service a thread that waits on its future and judges the end against the task's own
 * shutdown signal. That thread then completes a shared future that wait_until polls. The
 * destructor fires the signal and joins.
 */
#include "service/service_task.h"

#include "common/log.h"

namespace pelorin::service {

ServiceTask::ServiceTask(std::string name, ShutdownSender sender, std::future<void> running,
                         Describe describe,
                         std::function<void(const std::string& failure)> ended_early)
    : sender_(std::move(sender)), signal_(sender_.signal()) {
  std::promise<void> ended;
  ended_ = ended.get_future().share();
  thread_ = std::thread([name = std::move(name), running = std::move(running),
                         describe = std::move(describe), ended_early = std::move(ended_early),
                         ended = std::move(ended), signal = signal_]() mutable {
    std::string failure;
    try {
      running.get();
      // A clean end still counts as a failure unless the signal fired first.
      if (!signal.fired()) failure = name + " stopped unexpectedly";
    } catch (const std::exception& e) {
      failure = describe(e.what());
    } catch (...) {
      failure = describe("unknown error");
    }
    if (!failure.empty()) {
      log::logger(log::Target::Host).error(failure);
      ended_early(failure);
    }
    // Set only after the failure is reported, so wait_until turns true once ended_early has
    // returned.
    ended.set_value();
  });
}

ServiceTask::~ServiceTask() {
  stop();
  join();
}

void ServiceTask::stop() {
  sender_.fire();
}

bool ServiceTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  return ended_.wait_until(deadline) == std::future_status::ready;
}

void ServiceTask::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelorin::service
