#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/shutdown.h"
#include "queue/attempt_outcome.h"
#include "queue/leases.h"
#include "queue/message_source.h"
#include "queue/message_state.h"
#include "queue/queue_stats.h"
#include "queue/queued_message.h"

namespace pelorin::config {
struct RedbConfig;
}

namespace pelorin::queue {

class QueueStorage;
class WorkSignal;
class WriteTxn;
struct CommitHints;

// Called once an asynchronous mark is written (error null) or has failed.
using MarkCallback = std::function<void(MarkResult result, std::exception_ptr error)>;

// Called once an asynchronous enqueue is durable (error null, id the new record's) or has
// failed (error set, id empty). Runs on the queue's completion thread: hand the result back to
// your own executor and return; never call a blocking queue operation from it.
using EnqueueCallback = std::function<void(std::string id, std::exception_ptr error)>;

// The durable message queue shared by the listener, the inbox watcher, the workers and the
// REST API. Every blocking operation below may be called from any thread except the queue's
// writer or completion thread (that is, not from an EnqueueCallback or MarkCallback), returns once
// its change is durable, and throws pelorin::Error on failure. Network threads use enqueue_async.
class MessageQueue {
 public:
  // Opens (creating when missing) queue.redb in the queue directory: `redb.data_dir`, or the
  // system temporary directory plus "pelorin". New records get `max_attempts`. Records that a
  // stopped run left Processing return to Pending.
  MessageQueue(const config::RedbConfig& redb, std::uint32_t max_attempts);
  static std::shared_ptr<MessageQueue> open(const config::RedbConfig& redb,
                                            std::uint32_t max_attempts);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Stores a new Pending record holding `content` (HL7 text, carriage-return separated) and
  // returns its identifier. Content that is not valid UTF-8 is refused.
  std::string enqueue_text(std::string content, MessageSource source,
                           Priority priority = Priority::Normal);
  // The same without blocking the caller; `done` reports the outcome.
  void enqueue_async(std::string content, MessageSource source, Priority priority,
                     EnqueueCallback done);

  // Takes the best eligible record (Pending, or Retrying whose next_retry has come: highest
  // priority, then oldest, then smallest identifier), now Processing; nothing when none is.
  // Taking writes nothing to disk: the record shows as Processing (in get, list, count, stats)
  // until its outcome is marked, and a run that stops first leaves it as it was stored.
  std::optional<QueuedMessage> dequeue();
  // Takes up to `max` eligible records in one transaction, in the order dequeue would take
  // them, all now Processing; empty when none is. It takes no more than an even share of the
  // eligible records among `takers` (at least one record), so that one busy worker does not
  // hold back messages the others could deliver.
  std::vector<QueuedMessage> dequeue_batch(std::size_t max, std::size_t takers = 1);
  // A delivery's outcome. Applied only while the record is still Processing (an operator's
  // cancel or reset during the delivery stands); false when it was not applied.
  bool mark_complete(std::string_view id);
  bool mark_failed(std::string_view id, std::string_view error);
  // Several outcomes in one transaction, each applied as mark_complete or mark_failed would
  // (and logged the same way); entry i of the result is that of outcome i. Throws only when
  // the transaction fails, and then none is applied.
  std::vector<MarkResult> mark_outcomes(const std::vector<AttemptOutcome>& outcomes);
  // mark_complete or mark_failed (by `outcome.error`) without waiting: `done` runs on the
  // completion thread once the mark is written (or with the error; then nothing was applied and
  // the record stays taken). Until then the record stays taken, so nobody takes it again.
  // Never call a blocking queue operation from `done`.
  void mark_async(const AttemptOutcome& outcome, MarkCallback done);
  // dequeue() from a read, without a turn of the writer (so without waiting for the commit
  // under way); only when retries have come due it is dequeue() itself. The counts listener
  // hears of the take with the next commit.
  std::optional<QueuedMessage> dequeue_from_read();
  // Operator actions, from any state.
  void reset_for_retry(std::string_view id);
  void cancel(std::string_view id);
  // Removes every record; returns how many there were.
  std::uint64_t clear();

  // A page of records, newest first (created_at, then identifier), optionally of one state.
  std::vector<QueuedMessage> list(std::optional<MessageState> filter, std::uint64_t limit,
                                  std::uint64_t offset) const;
  // How many records match the filter (the `total` of a listing); O(1).
  std::uint64_t count(std::optional<MessageState> filter) const;
  QueueStats stats() const;
  std::optional<QueuedMessage> get(std::string_view id) const;

  // Blocks an idle worker until a record may be eligible (true), or until `max_wait` passes
  // or `shutdown` fires (false).
  bool wait_for_work(std::chrono::milliseconds max_wait, const ShutdownSignal& shutdown);

  // Calls `listener` with the counts at once and then on the writer thread after every
  // commit that changed them (enqueue, dequeue, marks, reset, cancel, clear), in commit
  // order; for the queue-depth gauge. Keep it quick and never call the queue from it.
  void set_stats_listener(std::function<void(const QueueStats&)> listener);

  std::uint32_t max_attempts() const { return max_attempts_; }
  QueueStorage& storage() { return *storage_; }

 private:
  QueuedMessage new_record(std::string content, MessageSource source, Priority priority) const;
  // One outcome on its way into the writer's transaction.
  struct Marking {
    explicit Marking(const AttemptOutcome& outcome);
    std::string id;
    std::optional<std::string> error;
    std::optional<std::uint64_t> lease;  // the lease it settled
    std::optional<MessageState> kept;    // the state that stood, when not applied
    QueuedMessage marked;                // the record as marked, when applied
  };

  void requeue_interrupted();
  void take(WriteTxn& txn, std::size_t max, std::size_t takers, std::vector<QueuedMessage>& taken);
  MarkResult mark(WriteTxn& txn, Marking& m);
  using LeaseRef = std::pair<std::string, std::uint64_t>;  // identifier, lease serial
  void end_leases(const std::vector<LeaseRef>& leases);
  void unsettle(const std::vector<LeaseRef>& leases);
  static std::vector<LeaseRef> leases_of(const std::vector<Marking>& marks);
  static void log_mark(const Marking& m, MarkResult result);
  CommitHints shown(CommitHints stored) const;
  void change_by_operator(std::string_view id, const std::function<void(QueuedMessage&)>& change);
  // False when a read shows that no record can be eligible now.
  bool may_have_work();

  // Both outlive the storage, whose writer and completion threads call them.
  std::unique_ptr<WorkSignal> work_;
  std::unique_ptr<Leases> leases_;
  // Held shared by reads that take records, exclusively to end leases.
  std::shared_mutex take_mutex_;
  std::mutex stats_listener_mutex_;
  std::function<void(const QueueStats&)> stats_listener_;
  std::unique_ptr<QueueStorage> storage_;
  std::uint32_t max_attempts_;
};

}  // namespace pelorin::queue
