#include "queue/message_queue.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/sections.h"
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
  log::logger(log::Target::Queue)
      .debug(log::with_fields(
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
    : work_(std::make_unique<WorkSignal>()), max_attempts_(max_attempts) {
  StorageOptions options;
  options.on_commit = [this](const CommitHints& hints) {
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
  auto record = std::make_shared<const QueuedMessage>(
      new_record(std::move(content), std::move(source), priority));
  std::shared_ptr<const std::string> encoded;
  std::exception_ptr refused;
  try {
    encoded = std::make_shared<const std::string>(encode_record(*record));
  } catch (...) {
    refused = std::current_exception();  // reported through `done` like any other failure
  }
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
  auto hints = storage_->hints();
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
  storage_->write(
      [&](WriteTxn& txn) {
        taken.clear();
        auto at = now_utc();
        std::size_t limit = 1;
        for (;;) {
          auto record = txn.next_eligible(at);
          if (!record) return;
          if (taken.empty() && max > 1) {
            // The first look promoted the retries that came due, so the index holds all.
            auto share = txn.eligible_count() / std::max<std::size_t>(takers, 1);
            limit = std::clamp<std::size_t>(share, 1, max);
          }
          record->state = MessageState::Processing;
          record->updated_at = at;
          txn.put(*record);
          taken.push_back(std::move(*record));
          if (taken.size() >= limit) return;
        }
      },
      Durability::Redeliverable);
  return taken;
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
  // Error texts come from peers and libraries; keep them storable.
  std::vector<std::optional<std::string>> errors;
  errors.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    errors.push_back(o.error ? std::optional<std::string>(to_valid_utf8(*o.error)) : std::nullopt);
  }
  std::vector<MarkResult> results;
  std::vector<std::optional<MessageState>> kept;
  std::vector<QueuedMessage> marked;
  storage_->write(
      [&](WriteTxn& txn) {
        results.assign(outcomes.size(), MarkResult::Applied);
        kept.assign(outcomes.size(), std::nullopt);
        marked.assign(outcomes.size(), QueuedMessage{});
        auto now = now_utc();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          auto record = txn.get(outcomes[i].id);
          if (!record) {
            results[i] = MarkResult::NotFound;
            continue;
          }
          if (record->state != MessageState::Processing) {
            results[i] = MarkResult::NotProcessing;
            kept[i] = record->state;
            continue;
          }
          record->updated_at = now;
          if (!errors[i]) {
            record->state = MessageState::Completed;
          } else {
            if (record->attempts < UINT32_MAX) ++record->attempts;
            record->last_error = *errors[i];
            if (record->attempts < record->max_attempts) {
              record->state = MessageState::Retrying;
              record->next_retry = now + calculate_next_retry(record->attempts);
            } else {
              record->state = MessageState::Failed;
              record->next_retry.reset();
            }
          }
          txn.put(*record);
          marked[i] = std::move(*record);
        }
      },
      Durability::Redeliverable);

  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (results[i] == MarkResult::NotProcessing) log_not_applied(outcomes[i].id, *kept[i]);
    if (results[i] != MarkResult::Applied) continue;
    const auto& result = marked[i];
    if (result.state == MessageState::Completed) {
      log::logger(log::Target::Queue)
          .info(log::with_fields("Message completed", {{"message_id", result.id}}));
    } else if (result.state == MessageState::Retrying) {
      log::logger(log::Target::Queue)
          .debug(log::with_fields("Message scheduled for retry",
                                  {{"message_id", result.id},
                                   {"attempt", std::to_string(result.attempts)},
                                   {"max_attempts", std::to_string(result.max_attempts)},
                                   {"next_retry", format_timestamp(*result.next_retry)},
                                   {"error", *errors[i]}}));
    } else {
      log::logger(log::Target::Queue)
          .warn(log::with_fields("Message permanently failed",
                                 {{"message_id", result.id},
                                  {"attempts", std::to_string(result.attempts)},
                                  {"max_attempts", std::to_string(result.max_attempts)},
                                  {"error", *errors[i]}}));
    }
  }
  return results;
}

void MessageQueue::reset_for_retry(std::string_view id) {
  storage_->write([&](WriteTxn& txn) {
    auto record = txn.get(id);
    if (!record) not_found(id);
    record->state = MessageState::Pending;
    record->attempts = 0;
    record->next_retry.reset();
    record->last_error.reset();
    record->updated_at = now_utc();
    txn.put(*record);
  });
  log::logger(log::Target::Queue)
      .info(log::with_fields("Message reset for manual retry", {{"message_id", std::string(id)}}));
}

void MessageQueue::cancel(std::string_view id) {
  storage_->write([&](WriteTxn& txn) {
    auto record = txn.get(id);
    if (!record) not_found(id);
    record->state = MessageState::Cancelled;
    record->updated_at = now_utc();
    txn.put(*record);
  });
  log::logger(log::Target::Queue)
      .info(log::with_fields("Message cancelled", {{"message_id", std::string(id)}}));
}

std::uint64_t MessageQueue::clear() {
  auto removed = storage_->clear_all();
  log::logger(log::Target::Queue)
      .info(log::with_fields("Cleared all messages from queue",
                             {{"count", std::to_string(removed)}}));
  return removed;
}

std::vector<QueuedMessage> MessageQueue::list(std::optional<MessageState> filter,
                                              std::uint64_t limit, std::uint64_t offset) const {
  return storage_->list(filter, limit, offset);
}

std::uint64_t MessageQueue::count(std::optional<MessageState> filter) const {
  return storage_->count(filter);
}

QueueStats MessageQueue::stats() const {
  return storage_->stats();
}

std::optional<QueuedMessage> MessageQueue::get(std::string_view id) const {
  return storage_->get(id);
}

void MessageQueue::set_stats_listener(std::function<void(const QueueStats&)> listener) {
  // Under the lock, so that the writer's next report cannot overtake this first one.
  std::lock_guard lock(stats_listener_mutex_);
  stats_listener_ = std::move(listener);
  if (stats_listener_) stats_listener_(storage_->stats());
}

bool MessageQueue::wait_for_work(std::chrono::milliseconds max_wait,
                                 const ShutdownSignal& shutdown) {
  return work_->wait(max_wait, shutdown);
}

}  // namespace pelorin::queue
