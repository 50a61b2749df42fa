#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/shutdown.h"
#include "queue/storage.h"

namespace pelorin::queue {

// Tells idle workers when a record may have become eligible: fed after every commit with what
// the queue then holds, and by the clock for the earliest waiting retry.
class WorkSignal {
 public:
  // The hints of a commit; wakes as many waiters as records became eligible (all of them
  // when a retry now comes due sooner than before, so they recompute their deadline).
  void publish(const CommitHints& hints);

  // Corrects the hints from a read that started at `generation`, unless a commit has been
  // published since (that one is newer).
  std::uint64_t generation() const;
  void correct(const CommitHints& hints, std::uint64_t generation);

  // True as soon as a record may be eligible; false on timeout or shutdown.
  bool wait(std::chrono::milliseconds max_wait, const ShutdownSignal& shutdown);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t eligible_ = 0;
  std::optional<Timestamp> earliest_retry_;
  std::uint64_t generation_ = 0;
  std::size_t waiters_ = 0;
};

}  // namespace pelorin::queue
