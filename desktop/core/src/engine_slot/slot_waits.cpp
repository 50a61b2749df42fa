/*
 * Answers queued callbacks once the slot is stored or when each callback's deadline passes, using
 * at most one pool task at a time. add queues a callback with its deadline and spawns serve only
 * when no serve is running. serve waits until the earliest deadline, then calls the due callbacks
 * outside the lock with whether the slot was stored.
 */
#include "engine_slot/slot_waits.h"

#include <algorithm>

#include "engine_slot/engine_slot.h"
#include "runtime/task_pool.h"

namespace pelorin::desktop {

SlotWaits::SlotWaits(const EngineSlot& slot, TaskPool& pool, std::chrono::milliseconds wait)
    : slot_(slot), pool_(pool), wait_(wait) {}

void SlotWaits::add(Done done) {
  std::lock_guard lock(mutex_);
  // Every entry gets the same wait_ on a steady clock, so deadlines never decrease along the queue
  // and the front is always the earliest.
  waiting_.push_back({std::chrono::steady_clock::now() + wait_, std::move(done)});
  if (serving_) return;
  serving_ = true;
  pool_.spawn([this] { serve(); });
}

void SlotWaits::serve() {
  using std::chrono::milliseconds;
  for (;;) {
    Deadline first;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        // This flag is cleared under the same lock add takes, so a newly added callback is either
        // seen by this loop or spawns a new serve.
        serving_ = false;
        return;
      }
      first = waiting_.front().deadline;
    }
    // Rounding up keeps the wait from ending just short of the deadline, and a deadline already
    // past is clamped to zero.
    const auto left = std::chrono::ceil<milliseconds>(first - std::chrono::steady_clock::now());
    const bool stored = slot_.wait_stored(std::max(left, milliseconds(0)));
    std::deque<Waiting> due;
    {
      std::lock_guard lock(mutex_);
      if (stored) {
        // Once the slot is stored, every queued callback is answered true, whatever its deadline.
        due.swap(waiting_);
      } else {
        const auto now = std::chrono::steady_clock::now();
        // Otherwise only expired entries leave the queue and are answered false; the rest wait for
        // another round.
        while (!waiting_.empty() && waiting_.front().deadline <= now) {
          due.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      }
    }
    // The callbacks run with the lock released, so a callback can call add without deadlocking.
    for (auto& call : due) {
      try {
        call.done(stored);
      } catch (...) {
        // One caller's failure must not leave the others unanswered.
      }
    }
  }
}

}  // namespace pelorin::desktop
