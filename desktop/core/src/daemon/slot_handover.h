#pragma once
// The embedded engine steps aside for the background service on the same ports and queue,
// and comes back when the service does not take over.
#include <atomic>
#include <future>
#include <string>

#include "daemon/service_control.h"
#include "runtime/task_pool.h"

namespace pelorin::desktop {

class EngineSlot;

class SlotHandover final : public EngineHandover {
 public:
  explicit SlotHandover(EngineSlot& slot) : slot_(slot) {}
  // Stops a pending wait for a stopping engine.
  ~SlotHandover() override;

  // The slot holds a host (waiting for the start-up task to store it, at most 15 s).
  bool hosts_engine() override;
  // Stops the host's engine (waiting at most 10 s). One that is still stopping then is started
  // again once its run has ended.
  void release(EventSink& events) override;
  void resume(EventSink& events, const std::string& reason) override;

 private:
  void resume_when_stopped(std::shared_future<void> done, EventSink& events,
                           const std::string& reason);

  EngineSlot& slot_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> resume_pending_{false};
  // Last: joined first, while the members above are still there.
  TaskPool waits_{1};
};

}  // namespace pelorin::desktop
