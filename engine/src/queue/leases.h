#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.h"
#include "queue/queue_stats.h"
#include "queue/queued_message.h"

namespace pelorin::queue {

// Records the workers have taken and are delivering. Taking one writes nothing to disk
// (Processing never outlives the process anyway: it returns to Pending on open), so the record
// stays Pending or Retrying on disk and its lease shows it as Processing until its outcome is
// written. Changed on the queue's writer thread and by callers once their write is durable;
// read from any thread.
class Leases {
 public:
  struct Lease {
    MessageState from = MessageState::Pending;  // the stored state when it was taken
    Timestamp stamp{};                          // the stored updated_at when it was taken
    Timestamp taken_at{};
    // True while the stored record is the one that was taken (no operator changed it since).
    bool matches(const QueuedMessage& stored) const {
      return stored.state == from && stored.updated_at == stamp;
    }
  };

  // Leases the stored record as of `at`.
  void take(const QueuedMessage& stored, Timestamp at);
  // Ends the lease of `id` and returns it; nothing when there was none.
  std::optional<Lease> release(std::string_view id);
  // Puts back a lease whose end did not happen (its write failed), unless it was taken again.
  void restore(const std::string& id, const Lease& lease);
  void clear();

  bool held(std::string_view id) const;
  std::size_t size() const;
  std::vector<std::string> ids() const;

  // The stored record as callers see it: Processing since the lease began, when it has one.
  void show(QueuedMessage& stored) const;
  // The stored counts as callers see them.
  QueueStats show(QueueStats stored) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Lease> held_;
  std::array<std::uint64_t, kMessageStateCount> from_{};  // leases per stored state
};

}  // namespace pelorin::queue
