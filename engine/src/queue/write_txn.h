#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "queue/queued_message.h"

namespace pelorin::queue {

// One operation's view of the writer's transaction. Every change made through it (the record
// and all of its index entries and counts) commits together with the rest of the batch, or
// not at all. Only the queue's writer thread holds one.
class WriteTxn {
 public:
  struct Impl;
  explicit WriteTxn(Impl& impl) : impl_(impl) {}
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  // The stored record; nothing when absent. Throws RecordDecodeError for a damaged record.
  std::optional<QueuedMessage> get(std::string_view id);

  // Stores the record under its identifier, replacing what is there, and updates its index
  // entries and the per-state counts. `encoded` is encode_record(record) when the caller has
  // it already.
  void put(const QueuedMessage& record);
  void put(const QueuedMessage& record, std::string_view encoded);

  // The record dequeue takes next: Pending, or Retrying with next_retry not later than `now`;
  // highest priority, then oldest created_at, then smallest identifier; records for which
  // `skip` is true are passed over. Damaged records met on the way are set aside.
  std::optional<QueuedMessage> next_eligible(
      Timestamp now, const std::function<bool(std::string_view)>& skip = {});

  // How many records the eligible index holds (those next_eligible has promoted included).
  std::size_t eligible_count();

  // Identifiers of the records in `state`, newest first.
  std::vector<std::string> ids_in_state(MessageState state);

  // Takes a record that cannot be decoded out of every index and count (it is logged once);
  // its stored bytes stay until the queue is cleared, and `get` of it keeps failing.
  void set_aside(std::string_view id, std::string_view error);

  // Reports the counts after this commit even though no stored count changed (a record was
  // taken, which callers see as Processing).
  void report_counts();

  // Removes every record; returns how many were stored.
  std::uint64_t erase_all();

  // The storage layer's own access to the transaction.
  Impl& impl() { return impl_; }

 private:
  Impl& impl_;
};

}  // namespace pelorin::queue
