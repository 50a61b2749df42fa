#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "queue/queue_stats.h"
#include "queue/queued_message.h"
#include "queue/write_txn.h"

namespace pelorin::config {
struct RedbConfig;
}

namespace pelorin::queue {

struct StorageCore;
class CommitWriter;

// What the writer knows right after a commit; the queue wakes idle workers with it.
struct CommitHints {
  std::uint64_t eligible = 0;               // records a dequeue could take at once
  std::optional<Timestamp> earliest_retry;  // when the next waiting retry comes due
  std::optional<QueueStats> counts;         // the per-state counts, when the commit changed them
};

// How durable a write must be when its caller returns.
enum class Durability {
  // Data and meta page synced: the change survives any crash. Every enqueue and every
  // operator action.
  Full,
  // Data pages synced, the meta page only by the next commit's sync: a crash may undo this
  // change (and nothing older). Only for changes whose loss leads to a redelivery, never to a
  // lost message: a worker's dequeue and its marks (a Processing record returns to Pending
  // when the queue opens).
  Redeliverable,
};

struct StorageOptions {
  // Starting size of the memory map; it grows whenever a transaction needs more.
  std::uint64_t initial_map_size = std::uint64_t{64} << 20;
  // Called on the writer thread after every durable commit.
  std::function<void(const CommitHints&)> on_commit;
};

// The queue's database: `queue.redb` (LMDB, one file) in the queue directory, with the table
// "messages" (identifier text -> binary record) and, in the same file and the same
// transactions, the indexes and per-state counts that keep every operation independent of
// how many records are stored.
//
// One writer thread owns all write transactions and commits the operations handed to it in
// groups, one sync per group; a caller returns (or its callback runs) only once its change is
// durable. Reads run on the caller's thread in read transactions of their own.
// Every operation throws pelorin::Error on failure.
class QueueStorage {
 public:
  // Opens queue.redb in the queue directory of `redb` (see queue_directory.h), creating the
  // directory and the file when missing; `redb.cache_size` is only reported.
  explicit QueueStorage(const config::RedbConfig& redb, StorageOptions options = {});
  ~QueueStorage();
  QueueStorage(const QueueStorage&) = delete;
  QueueStorage& operator=(const QueueStorage&) = delete;

  const std::filesystem::path& path() const;

  // --- reads (caller's thread) ---
  // The record; nothing for an unknown identifier. Throws RecordDecodeError for a damaged one.
  std::optional<QueuedMessage> get(std::string_view id) const;
  // Records newest first (created_at, then identifier), optionally of one state; records that
  // cannot be decoded are skipped and logged.
  std::vector<QueuedMessage> list(std::optional<MessageState> filter, std::uint64_t limit,
                                  std::uint64_t offset) const;
  // The same records handed to `visit` one at a time, none kept; `visit` returns false to end
  // the listing. It runs inside the read transaction: keep it quick and never call the queue.
  void list(std::optional<MessageState> filter, std::uint64_t limit, std::uint64_t offset,
            const std::function<bool(QueuedMessage&&)>& visit) const;
  // Number of records, optionally of one state, from the per-state counts.
  std::uint64_t count(std::optional<MessageState> filter) const;
  QueueStats stats() const;
  // The first record of the eligible index (Pending, or a Retrying one already moved there)
  // for which `skip` is false, as a read sees it; records that cannot be decoded are passed
  // over and set aside. Retries that came due but are not moved yet are not seen.
  std::optional<QueuedMessage> first_eligible(
      Timestamp now, const std::function<bool(std::string_view)>& skip) const;
  // The eligibility hints as of now (cheap; lets idle workers skip the writer).
  CommitHints hints() const;

  // --- writes (through the writer; durable on return) ---
  void insert(const QueuedMessage& record);  // replaces a record with the same identifier
  void update(const QueuedMessage& record);
  void insert_many(const std::vector<QueuedMessage>& records);  // one transaction
  // Throws "Message {id} not found" for an unknown identifier.
  void update_state(std::string_view id, MessageState state);
  std::uint64_t clear_all();

  // Runs `apply` in the writer's transaction and returns once it is durable; rethrows what
  // `apply` threw (then none of its changes are kept). Must not be called from the writer or
  // completion thread.
  void write(std::function<void(WriteTxn&)> apply, Durability durability = Durability::Full);
  // The same without waiting: `done` runs on the writer's completion thread once the change is
  // durable (or with the error). `apply` may run more than once (the writer retries a transaction
  // after growing the map) and must leave nothing behind but its changes and its result.
  void write_async(std::function<void(WriteTxn&)> apply,
                   std::function<void(std::exception_ptr)> done,
                   Durability durability = Durability::Full);

 private:
  void report_damaged_async(std::string_view id, std::string_view error) const;

  std::unique_ptr<StorageCore> core_;
  std::unique_ptr<CommitWriter> writer_;
};

}  // namespace pelorin::queue
