#include "queue/message_queue.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/utf8_repair.h"
#include "common/uuid.h"
#include "config/sections.h"
#include "queue/leases.h"
#include "queue/record_codec.h"
#include "queue/retry.h"
#include "queue/storage.h"
#include "queue/work_signal.h"

namespace pelorin::queue {
namespace {

[[noreturn]] void not_found(std::string_view id) {
  throw Error("Message " + std::string(id) + " not found", ErrorKind::NotFound);
}

void log_enqueued(const QueuedMessage& record) {
  // Built only when it is written: this runs for every message.
  auto& log = log::logger(log::Target::Queue);
  if (!log.should_log(spdlog::level::debug)) return;
  log.debug(log::with_fields(
      "Message enqueued",
      {{"message_id", record.id}, {"priority", std::string(to_string(record.priority))}}));
}

void log_not_applied(std::string_view id, MessageState state) {
  log::logger(log::Target::Queue)
      .info(log::with_fields(
          "Delivery outcome not recorded: message is no longer processing",
          {{"message_id", std::string(id)}, {"state", std::string(to_string(state))}}));
}

}  // namespace

MessageQueue::MessageQueue(const config::RedbConfig& redb, std::uint32_t max_attempts)
    : work_(std::make_unique<WorkSignal>()),
      leases_(std::make_unique<Leases>()),
      max_attempts_(max_attempts) {
  StorageOptions options;
  options.on_commit = [this](const CommitHints& stored) {
    auto hints = shown(stored);
    work_->publish(hints);
    if (!hints.counts) return;
    std::lock_guard lock(stats_listener_mutex_);
    if (stats_listener_) stats_listener_(*hints.counts);
  };
  storage_ = std::make_unique<QueueStorage>(redb, std::move(options));
  requeue_interrupted();
}

std::shared_ptr<MessageQueue> MessageQueue::open(const config::RedbConfig& redb,
                                                 std::uint32_t max_attempts) {
  return std::make_shared<MessageQueue>(redb, max_attempts);
}

MessageQueue::~MessageQueue() = default;

QueuedMessage MessageQueue::new_record(std::string content, MessageSource source,
                                       Priority priority) const {
  QueuedMessage record;
  record.id = new_uuid_v4();
  record.content = std::move(content);
  record.state = MessageState::Pending;
  record.max_attempts = max_attempts_;
  record.priority = priority;
  // Peer addresses and file paths come from outside; keep them storable.
  source.details = to_valid_utf8(source.details);
  record.source = std::move(source);
  record.created_at = record.updated_at = now_utc();
  return record;
}

// A delivery under way when the engine stopped would otherwise stay Processing for ever.
void MessageQueue::requeue_interrupted() {
  std::uint64_t moved = 0;
  storage_->write([&](WriteTxn& txn) {
    moved = 0;
    auto now = now_utc();
    for (const auto& id : txn.ids_in_state(MessageState::Processing)) {
      std::optional<QueuedMessage> record;
      try {
        record = txn.get(id);
      } catch (const RecordDecodeError& e) {
        txn.set_aside(id, e.what());
        continue;
      }
      if (!record || record->state != MessageState::Processing) continue;
      record->state = MessageState::Pending;
      record->updated_at = now;
      txn.put(*record);
      ++moved;
    }
  });
  if (moved > 0) {
    log::logger(log::Target::Queue)
        .warn(log::with_fields("Messages interrupted in processing returned to pending",
                               {{"count", std::to_string(moved)}}));
  }
}

std::string MessageQueue::enqueue_text(std::string content, MessageSource source,
                                       Priority priority) {
  auto record = new_record(std::move(content), std::move(source), priority);
  auto encoded = encode_record(record);
  storage_->write([&](WriteTxn& txn) { txn.put(record, encoded); });
  log_enqueued(record);
  return record.id;
}

void MessageQueue::enqueue_async(std::string content, MessageSource source, Priority priority,
                                 EnqueueCallback done) {
  auto made = new_record(std::move(content), std::move(source), priority);
  std::shared_ptr<const std::string> encoded;
  std::exception_ptr refused;
  try {
    encoded = std::make_shared<const std::string>(encode_record(made));
  } catch (...) {
    refused = std::current_exception();  // reported through `done` like any other failure
  }
  // Until it is written the text lives in its encoding; the record is kept for its keys.
  std::string().swap(made.content);
  auto record = std::make_shared<const QueuedMessage>(std::move(made));
  storage_->write_async(
      [record, encoded, refused](WriteTxn& txn) {
        if (refused) std::rethrow_exception(refused);
        txn.put(*record, *encoded);
      },
      [record, done = std::move(done)](std::exception_ptr error) {
        if (!error) log_enqueued(*record);
        if (done) done(error ? std::string() : record->id, error);
      });
}

bool MessageQueue::may_have_work() {
  // Idle workers ask often: answer "nothing" from a read when nothing can be eligible,
  // without a turn of the writer.
  auto generation = work_->generation();
  auto hints = shown(storage_->hints());
  auto now = now_utc();
  if (hints.eligible == 0 && !(hints.earliest_retry && *hints.earliest_retry <= now)) {
    work_->correct(hints, generation);
    return false;
  }
  return true;
}

std::optional<QueuedMessage> MessageQueue::dequeue() {
  auto taken = dequeue_batch(1);
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front());
}

std::vector<QueuedMessage> MessageQueue::dequeue_batch(std::size_t max, std::size_t takers) {
  if (max == 0 || !may_have_work()) return {};
  std::vector<QueuedMessage> taken;
  try {
    storage_->write([&](WriteTxn& txn) { take(txn, max, takers, taken); },
                    Durability::Redeliverable);
  } catch (...) {
    for (const auto& r : taken) leases_->release(r.id);
    throw;
  }
  return taken;
}

std::optional<QueuedMessage> MessageQueue::dequeue_from_read() {
  auto hints = shown(storage_->hints());
  auto at = now_utc();
  // Retries that came due move to the eligible index in a write.
  if (hints.earliest_retry && *hints.earliest_retry <= at) return dequeue();
  if (hints.eligible == 0) {
    may_have_work();  // corrects the idle workers' view
    return std::nullopt;
  }
  // Shared with other takers; a lease ends only while no taker reads (see end_leases), so a
  // record whose outcome was just committed is either still leased or seen as it now is.
  std::shared_lock lock(take_mutex_);
  for (;;) {
    auto record =
        storage_->first_eligible(at, [this](std::string_view id) { return leases_->held(id); });
    if (!record) return std::nullopt;
    if (!leases_->take(*record, at)) continue;  // another worker was quicker
    record->state = MessageState::Processing;
    record->updated_at = at;
    return record;
  }
}

// Leases up to `max` eligible records (an even share among `takers`, at least one) in the
// writer's transaction. Runs again when the transaction is redone: it first gives back what
// the last run took.
void MessageQueue::take(WriteTxn& txn, std::size_t max, std::size_t takers,
                        std::vector<QueuedMessage>& taken) {
  for (const auto& r : taken) leases_->release(r.id);
  taken.clear();
  auto at = now_utc();
  auto leased = [this](std::string_view id) { return leases_->held(id); };
  std::size_t limit = 1;
  while (taken.size() < limit) {
    auto record = txn.next_eligible(at, leased);
    if (!record) return;
    if (taken.empty() && max > 1) {
      // The first look promoted the retries that came due, so the index holds all.
      auto eligible = txn.eligible_count();
      auto free = eligible - std::min(eligible, leases_->size());
      limit = std::clamp<std::size_t>(free / std::max<std::size_t>(takers, 1), 1, max);
    }
    if (!leases_->take(*record, at)) continue;  // taken from a read meanwhile
    txn.report_counts();
    record->state = MessageState::Processing;
    record->updated_at = at;
    taken.push_back(std::move(*record));
  }
}

// Ends leases once the write that settled their records is committed: while a taker reads, it
// waits, so that no read begun before the commit can take such a record afresh.
void MessageQueue::end_leases(const std::vector<LeaseRef>& leases) {
  std::unique_lock lock(take_mutex_);
  for (const auto& [id, serial] : leases) leases_->release(id, serial);
}

void MessageQueue::unsettle(const std::vector<LeaseRef>& leases) {
  for (const auto& [id, serial] : leases) leases_->settle(id, serial, false);
}

std::vector<MessageQueue::LeaseRef> MessageQueue::leases_of(const std::vector<Marking>& marks) {
  std::vector<LeaseRef> out;
  for (const auto& m : marks) {
    if (m.lease) out.emplace_back(m.id, *m.lease);
  }
  return out;
}

// One outcome in the writer's transaction. The lease it applies to is settled now (the counts
// of this commit show the outcome) and ends after the commit.
MarkResult MessageQueue::mark(WriteTxn& txn, Marking& m) {
  m.kept.reset();
  m.lease.reset();
  auto record = txn.get(m.id);
  if (!record) return MarkResult::NotFound;
  auto lease = leases_->find(m.id);
  bool leased = lease && lease->matches(*record);
  if (!leased && record->state != MessageState::Processing) {
    m.kept = record->state;
    return MarkResult::NotProcessing;
  }
  // A record stored as Processing is the taken one, whatever its lease says.
  if (lease) {
    leases_->settle(m.id, lease->serial);
    m.lease = lease->serial;
  }
  auto now = now_utc();
  record->updated_at = now;
  if (!m.error) {
    record->state = MessageState::Completed;
  } else {
    if (record->attempts < UINT32_MAX) ++record->attempts;
    record->last_error = *m.error;
    if (record->attempts < record->max_attempts) {
      record->state = MessageState::Retrying;
      record->next_retry = now + calculate_next_retry(record->attempts);
    } else {
      record->state = MessageState::Failed;
      record->next_retry.reset();
    }
  }
  txn.put(*record);
  m.marked = std::move(*record);
  return MarkResult::Applied;
}

MessageQueue::Marking::Marking(const AttemptOutcome& outcome)
    : id(outcome.id),
      // Error texts come from peers and libraries; keep them storable.
      error(outcome.error ? std::optional<std::string>(to_valid_utf8(*outcome.error))
                          : std::nullopt) {}

void MessageQueue::log_mark(const Marking& m, MarkResult result) {
  if (result == MarkResult::NotProcessing) log_not_applied(m.id, *m.kept);
  if (result != MarkResult::Applied) return;
  const auto& r = m.marked;
  // The lines are built only when they are written: this runs for every delivery.
  auto& log = log::logger(log::Target::Queue);
  if (r.state == MessageState::Completed) {
    if (log.should_log(spdlog::level::info)) {
      log.info(log::with_fields("Message completed", {{"message_id", r.id}}));
    }
  } else if (r.state == MessageState::Retrying) {
    if (log.should_log(spdlog::level::debug)) {
      log.debug(log::with_fields("Message scheduled for retry",
                                 {{"message_id", r.id},
                                  {"attempt", std::to_string(r.attempts)},
                                  {"max_attempts", std::to_string(r.max_attempts)},
                                  {"next_retry", format_timestamp(*r.next_retry)},
                                  {"error", *m.error}}));
    }
  } else {
    log.warn(log::with_fields("Message permanently failed",
                              {{"message_id", r.id},
                               {"attempts", std::to_string(r.attempts)},
                               {"max_attempts", std::to_string(r.max_attempts)},
                               {"error", *m.error}}));
  }
}

bool MessageQueue::mark_complete(std::string_view id) {
  auto result = mark_outcomes({AttemptOutcome{std::string(id), std::nullopt}}).front();
  if (result == MarkResult::NotFound) not_found(id);
  return result == MarkResult::Applied;
}

bool MessageQueue::mark_failed(std::string_view id, std::string_view error) {
  auto result = mark_outcomes({AttemptOutcome{std::string(id), std::string(error)}}).front();
  if (result == MarkResult::NotFound) not_found(id);
  return result == MarkResult::Applied;
}

std::vector<MarkResult> MessageQueue::mark_outcomes(const std::vector<AttemptOutcome>& outcomes) {
  std::vector<Marking> marks(outcomes.begin(), outcomes.end());
  std::vector<MarkResult> results(outcomes.size(), MarkResult::Applied);
  try {
    storage_->write(
        [&](WriteTxn& txn) {
          for (std::size_t i = 0; i < marks.size(); ++i) results[i] = mark(txn, marks[i]);
        },
        Durability::Redeliverable);
  } catch (...) {
    unsettle(leases_of(marks));
    throw;
  }
  end_leases(leases_of(marks));
  for (std::size_t i = 0; i < marks.size(); ++i) log_mark(marks[i], results[i]);
  return results;
}

void MessageQueue::mark_async(const AttemptOutcome& outcome, MarkCallback done) {
  auto m = std::make_shared<Marking>(outcome);
  auto result = std::make_shared<MarkResult>(MarkResult::Applied);
  storage_->write_async([this, m, result](WriteTxn& txn) { *result = mark(txn, *m); },
                        [this, m, result, done = std::move(done)](std::exception_ptr error) {
                          std::vector<Marking> marks{*m};
                          if (error) {
                            unsettle(leases_of(marks));
                          } else {
                            end_leases(leases_of(marks));
                            log_mark(*m, *result);
                          }
                          if (done) done(*result, error);
                        },
                        Durability::Redeliverable);
}

void MessageQueue::reset_for_retry(std::string_view id) {
  change_by_operator(id, [](QueuedMessage& record) {
    record.state = MessageState::Pending;
    record.attempts = 0;
    record.next_retry.reset();
    record.last_error.reset();
  });
  log::logger(log::Target::Queue)
      .info(log::with_fields("Message reset for manual retry", {{"message_id", std::string(id)}}));
}

void MessageQueue::cancel(std::string_view id) {
  change_by_operator(id, [](QueuedMessage& record) { record.state = MessageState::Cancelled; });
  log::logger(log::Target::Queue)
      .info(log::with_fields("Message cancelled", {{"message_id", std::string(id)}}));
}

// An operator's change ends the record's lease: the worker's outcome no longer applies (the
// stored record is no longer the one it took), and a worker may take the record afresh.
void MessageQueue::change_by_operator(std::string_view id,
                                      const std::function<void(QueuedMessage&)>& change) {
  std::vector<LeaseRef> lease;
  try {
    storage_->write([&](WriteTxn& txn) {
      lease.clear();
      auto record = txn.get(id);
      if (!record) not_found(id);
      if (auto held = leases_->find(id)) {
        leases_->settle(id, held->serial);
        lease.emplace_back(std::string(id), held->serial);
      }
      change(*record);
      record->updated_at = now_utc();
      txn.put(*record);
    });
  } catch (...) {
    unsettle(lease);
    throw;
  }
  end_leases(lease);
}

std::uint64_t MessageQueue::clear() {
  auto removed = storage_->clear_all();
  {
    std::unique_lock lock(take_mutex_);  // as end_leases
    leases_->clear();
  }
  log::logger(log::Target::Queue)
      .info(log::with_fields("Cleared all messages from queue",
                             {{"count", std::to_string(removed)}}));
  return removed;
}

std::vector<QueuedMessage> MessageQueue::list(std::optional<MessageState> filter,
                                              std::uint64_t limit, std::uint64_t offset) const {
  if (limit == 0) return {};
  auto leased = leases_->size();
  if (leased == 0) return storage_->list(filter, limit, offset);
  if (!filter) {
    auto page = storage_->list(filter, limit, offset);
    for (auto& r : page) leases_->show(r);
    return page;
  }
  // Taken records are stored as Pending or Retrying but shown as Processing.
  if (*filter != MessageState::Processing) {
    // The page is cut from the stored records of the state less the taken ones; the records
    // before it are read one at a time and not kept.
    std::vector<QueuedMessage> page;
    std::uint64_t passed = 0;
    storage_->list(filter, std::numeric_limits<std::uint64_t>::max(), 0, [&](QueuedMessage&& r) {
      leases_->show(r);
      if (r.state != *filter) return true;
      if (passed < offset) {
        ++passed;
        return true;
      }
      page.push_back(std::move(r));
      return page.size() < limit;
    });
    return page;
  }
  // The taken records, and any a stopped run left Processing.
  std::vector<QueuedMessage> shown_records;
  for (auto& r : storage_->list(filter, offset + limit, 0)) {
    leases_->show(r);
    if (r.state == *filter) shown_records.push_back(std::move(r));
  }
  for (const auto& id : leases_->ids()) {
    auto r = get(id);
    if (r && r->state == MessageState::Processing) shown_records.push_back(std::move(*r));
  }
  // Newest first, as the stored listing.
  std::sort(shown_records.begin(), shown_records.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  if (offset >= shown_records.size()) return {};
  auto first = shown_records.begin() + static_cast<std::ptrdiff_t>(offset);
  auto last = first + static_cast<std::ptrdiff_t>(
                          std::min<std::uint64_t>(limit, shown_records.end() - first));
  return {std::make_move_iterator(first), std::make_move_iterator(last)};
}

std::uint64_t MessageQueue::count(std::optional<MessageState> filter) const {
  if (!filter) return storage_->count(filter);
  return stats()[*filter];
}

QueueStats MessageQueue::stats() const {
  return leases_->show(storage_->stats());
}

std::optional<QueuedMessage> MessageQueue::get(std::string_view id) const {
  auto record = storage_->get(id);
  if (record) leases_->show(*record);
  return record;
}

CommitHints MessageQueue::shown(CommitHints stored) const {
  // Taken records are still in the eligible index; idle workers must not count them.
  stored.eligible -= std::min<std::uint64_t>(stored.eligible, leases_->size());
  if (stored.counts) stored.counts = leases_->show(*stored.counts);
  return stored;
}

void MessageQueue::set_stats_listener(std::function<void(const QueueStats&)> listener) {
  // Under the lock, so that the writer's next report cannot overtake this first one.
  std::lock_guard lock(stats_listener_mutex_);
  stats_listener_ = std::move(listener);
  if (stats_listener_) stats_listener_(stats());
}

bool MessageQueue::wait_for_work(std::chrono::milliseconds max_wait,
                                 const ShutdownSignal& shutdown) {
  return work_->wait(max_wait, shutdown);
}

}  // namespace pelorin::queue
