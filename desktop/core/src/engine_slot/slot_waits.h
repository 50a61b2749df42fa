#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace pelorin::desktop {

class EngineSlot;
class TaskPool;

// Calls that wait, each at most the same time, for the start-up task to store the engine slot.
// However many there are, they share one waiting task on the pool, so waiting callers never
// take the threads other work needs.
class SlotWaits {
 public:
  // `stored`: the slot was stored before the call's time ran out.
  using Done = std::function<void(bool stored)>;

  SlotWaits(const EngineSlot& slot, TaskPool& pool, std::chrono::milliseconds wait);
  SlotWaits(const SlotWaits&) = delete;
  SlotWaits& operator=(const SlotWaits&) = delete;

  // Returns at once. `done` is called exactly once, from the waiting task: with true once the
  // slot is stored (straight away when it already is), with false once the wait has passed
  // first.
  void add(Done done);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  struct Waiting {
    Deadline deadline;
    Done done;
  };

  // The waiting task: runs while calls wait.
  void serve();

  const EngineSlot& slot_;
  TaskPool& pool_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::deque<Waiting> waiting_;  // in the order of their deadlines, which is the order they came
  bool serving_ = false;
};

}  // namespace pelorin::desktop
