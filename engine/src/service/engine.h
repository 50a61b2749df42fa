#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/engine_state.h"

namespace pelorin::config {
struct Config;
}

namespace pelorin::service {

// What a host hears of an engine run. Both run on a thread of the engine: keep them short and
// never wait for the engine from them.
struct EngineObserver {
  // Every change of state, in order (Starting is the first).
  std::function<void(EngineState)> on_state;
  // At most once per run: a service failed or ended on its own after the run was Ready (the
  // others run on), with the text that was logged.
  std::function<void(const std::string& failure)> on_failure;
};

// The broker engine as one object: it owns the run's thread, the network runtime, the queue
// and every service with its threads, and ends none of them behind its owner's back.
//
// Constructing it starts the run on a thread of its own (Starting). The run is Ready once the
// queue is open, the sinks exist, the workers run and every enabled listener (MLLP, REST) is
// bound and accepting. Failed means one of these could not start; what had started is then
// taken down again. Stopping follows a stop request (or a failed start); Stopped means every
// thread of the run has ended and the queue file is closed and unlocked.
class Engine {
 public:
  Engine(const config::Config& config, EngineObserver observer = {});
  // Asks the run to stop and waits for its end, however long that takes.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EngineState state() const;
  // How the start ended: Ready, Failed, or Stopping when a stop came first; Starting when it
  // has not ended within `timeout`. What the run did since does not change the answer.
  EngineState wait_started(std::chrono::milliseconds timeout) const;
  // The text of the failed start (the one that was logged); empty unless the run Failed.
  std::string start_failure() const;

  // The address the REST API of the ready run bound (numeric; for a host name, the address of
  // it that was bound); empty before Ready and when the API is disabled.
  std::string api_address() const;

  // Asks the run to stop (a run still starting stops before it is Ready). Returns at once.
  void request_stop();
  // True once the run is Stopped (and its thread joined), within `timeout`.
  bool wait_stopped(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::service
