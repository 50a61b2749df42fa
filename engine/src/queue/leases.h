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
// written. Thread-safe.
class Leases {
 public:
  struct Lease {
    MessageState from = MessageState::Pending;  // the stored state when it was taken
    Timestamp stamp{};                          // the stored updated_at when it was taken
    Timestamp taken_at{};
    std::uint64_t serial = 0;  // tells this lease from a later one of the same record
    // The write that settles the record (its mark, an operator's change) is under way or
    // done: the record shows as stored, but nobody may take it until the lease ends.
    bool settled = false;
    // True while the stored record is the one that was taken (no operator changed it since).
    bool matches(const QueuedMessage& stored) const {
      return stored.state == from && stored.updated_at == stamp;
    }
  };

  // Leases the stored record as of `at`; false when it is leased already.
  bool take(const QueuedMessage& stored, Timestamp at);
  // Marks the lease `serial` of `id` settled, or unsettled again when its write failed.
  void settle(std::string_view id, std::uint64_t serial, bool settled = true);
  // Ends the lease `serial` of `id` (a later lease of the record stays).
  void release(std::string_view id, std::uint64_t serial);
  // Ends whatever lease `id` has.
  void release(std::string_view id);
  void clear();

  bool held(std::string_view id) const;
  std::optional<Lease> find(std::string_view id) const;
  // Leases not settled.
  std::size_t size() const;
  std::vector<std::string> ids() const;

  // The stored record as callers see it: Processing since the lease began, when it has one.
  void show(QueuedMessage& stored) const;
  // The stored counts as callers see them.
  QueueStats show(QueueStats stored) const;

 private:
  mutable std::mutex mutex_;
  void count(const Lease& lease, int by);

  std::unordered_map<std::string, Lease> held_;
  std::array<std::uint64_t, kMessageStateCount> from_{};  // unsettled leases per stored state
  std::size_t unsettled_ = 0;
  std::uint64_t next_serial_ = 1;
};

}  // namespace pelorin::queue
