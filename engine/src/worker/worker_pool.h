#pragma once

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "common/shutdown.h"
#include "worker/sink.h"

namespace pelorin::config {
struct MshOverrides;
struct WorkerConfig;
}  // namespace pelorin::config
namespace pelorin::queue {
class MessageQueue;
}

namespace pelorin::worker {

// The delivery side of the engine: `count` workers, each a thread of its own, take messages
// from the queue one at a time in priority and age order (so at most `count` deliveries are in
// flight, and one worker keeps the queue's order), parse each, apply the MSH overrides to the
// copy being delivered, deliver it to every sink at once and record its outcome: Completed when
// every sink succeeded, otherwise a failed attempt that the queue's retry policy turns into
// Retrying or Failed. A worker hands its outcome to the queue without waiting for the write and
// takes its next message meanwhile (the outcome's record stays taken until it is written), so
// many workers' outcomes share one commit. An idle worker sleeps until the queue says a record
// may be eligible (at most 100 ms).
class WorkerPool {
 public:
  WorkerPool(std::vector<std::shared_ptr<Sink>> sinks,
             const std::optional<config::MshOverrides>& overrides,
             std::shared_ptr<queue::MessageQueue> queue, const config::WorkerConfig& config);
  // Stops the workers if they still run, and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers; call once. They run until `shutdown` fires; then each finishes the
  // messages in hand, their marks included, and ends. The future is ready when every worker has
  // ended.
  std::future<void> start(ShutdownSignal shutdown);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::worker
