/*
 * Drives MessageQueue end to end on a fresh temporary database per test: enqueueing with UTF-8
 * checks, dequeue order by priority, age and identifier, batch takes that leave other takers a
 * share, outcome marks that apply only while a record is Processing, retry backoff up to the
 * attempt limit, operator cancel and reset, paging, counts and the stats listener. A taken record
 * is held in memory rather than written, so several cases compare queue_->get with storage().get.
 * The fixture's plant stores records through storage() to set up states and times enqueue cannot,
 * and make_due skips a retry's wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "common/uuid.h"
#include "config/sections.h"
#include "queue/message_queue.h"
#include "queue/record_codec.h"
#include "queue/storage.h"
#include "queue_raw_db.h"
#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin::queue {
namespace {

using testing::error_of;

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Same helper as in the storage tests: only data_dir is set.
config::RedbConfig redb(const std::filesystem::path& dir) {
  config::RedbConfig config;
  config.data_dir = dir;
  return config;
}
// Every planted and most enqueued records use this source, so tests can compare it back whole.
const MessageSource kPeer{SourceType::Tcp, "127.0.0.1:40000"};

class MessageQueueTest : public ::testing::Test {
 protected:
  // The old queue is destroyed before the new one is built, because one database file may be open
  // only once per process.
  void open(std::uint32_t max_attempts = 10) {
    queue_.reset();
    queue_ = std::make_unique<MessageQueue>(redb(dir_.path()), max_attempts);
  }
  // Every test starts with a queue allowing 10 attempts, as the first enqueue test checks.
  void SetUp() override { open(); }

  // A record stored as it is, for the cases enqueue cannot set up.
  QueuedMessage plant(std::string id, Priority priority, Timestamp created,
                      MessageState state = MessageState::Pending,
                      std::optional<Timestamp> next_retry = std::nullopt) {
    QueuedMessage r;
    r.id = std::move(id);
    r.content = "MSH|" + r.id;
    r.state = state;
    r.max_attempts = 10;
    r.next_retry = next_retry;
    r.priority = priority;
    r.source = kPeer;
    r.created_at = r.updated_at = created;
    queue_->storage().insert(r);
    return r;
  }

  // Makes a Retrying record due now instead of after its backoff.
  void make_due(const std::string& id) {
    auto r = *queue_->get(id);
    // One millisecond in the past is enough for the next dequeue to see the retry as due.
    r.next_retry = now_utc() - 1ms;
    queue_->storage().update(r);
  }

  // Declared before queue_, so it is destroyed after it: the queue closes its files before the
  // temporary folder is removed.
  TempDir dir_;
  std::unique_ptr<MessageQueue> queue_;
};

TEST_F(MessageQueueTest, EnqueueStoresANewPendingRecord) {
  LogCapture logs;
  auto before = now_utc();
  // The carriage return and backslash are stored byte for byte; enqueue_text returns the new
  // identifier.
  auto id = queue_->enqueue_text("MSH|^~\\&|A\rPID|1", kPeer);
  auto r = queue_->get(id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_message_id(id));
  EXPECT_EQ(r->content, "MSH|^~\\&|A\rPID|1");
  EXPECT_EQ(r->state, MessageState::Pending);
  EXPECT_EQ(r->attempts, 0u);
  EXPECT_EQ(r->max_attempts, 10u);
  EXPECT_EQ(r->next_retry, std::nullopt);
  EXPECT_EQ(r->priority, Priority::Normal);
  EXPECT_EQ(r->source, kPeer);
  EXPECT_GE(r->created_at, before);
  EXPECT_EQ(r->created_at, r->updated_at);
  EXPECT_EQ(r->last_error, std::nullopt);
  // The debug line records the identifier and the default Normal priority.
  EXPECT_TRUE(logs.contains(
      {"DEBUG pelorin::queue: Message enqueued message_id=" + id + " priority=Normal"}));
}

TEST_F(MessageQueueTest, EnqueueStoresTheTextWithItsSourceAndPriority) {
  const std::string text = "MSH|^~\\&|LAB|H|EHR|H|20250203090507||ADT^A01|1|P|2.5\rPID|1";
  auto normal = queue_->enqueue_text(text, kPeer);
  // A file source keeps its details text, and the priority argument overrides the Normal default.
  auto urgent = queue_->enqueue_text(text, {SourceType::File, "file:/in/a.hl7"}, Priority::High);
  EXPECT_EQ(queue_->get(normal)->content, text);
  EXPECT_EQ(queue_->get(normal)->priority, Priority::Normal);
  EXPECT_EQ(queue_->get(urgent)->priority, Priority::High);
  EXPECT_EQ(queue_->get(urgent)->source.details, "file:/in/a.hl7");
  // The High record is taken first although it was enqueued second.
  EXPECT_EQ(queue_->dequeue()->id, urgent);
}

TEST_F(MessageQueueTest, EnqueueRefusesTextThatIsNotUtf8AndStoresNothing) {
  EXPECT_THROW(queue_->enqueue_text("MSH|\xFF\xFE", kPeer), Error);
  EXPECT_EQ(queue_->count(std::nullopt), 0u);
  // Outside texts around the message are made storable instead.
  auto id = queue_->enqueue_text("MSH|1", {SourceType::File, "file:/in/\xFF.hl7"}, Priority::High);
  // Only the bad byte in the source text is replaced; the rest of the path stays as given.
  EXPECT_EQ(queue_->get(id)->source.details, "file:/in/\xEF\xBF\xBD.hl7");
  EXPECT_EQ(queue_->get(id)->priority, Priority::High);
}

// Eligible are the Pending records and the Retrying ones already due; 5 waits an hour, 8 has no
// retry time and 9 is Completed, so none of these is taken.
TEST_F(MessageQueueTest, DequeueTakesHighestPriorityThenOldestThenSmallestId) {
  auto t = now_utc() - 1h;
  plant("20000000-0000-4000-8000-000000000000", Priority::Normal, t);
  plant("10000000-0000-4000-8000-000000000000", Priority::Normal, t);
  plant("30000000-0000-4000-8000-000000000000", Priority::Normal, t - 1s);
  plant("40000000-0000-4000-8000-000000000000", Priority::High, t + 5s);
  plant("50000000-0000-4000-8000-000000000000", Priority::Critical, t, MessageState::Retrying,
        now_utc() + 1h);  // not due
  plant("60000000-0000-4000-8000-000000000000", Priority::Critical, t + 9s, MessageState::Retrying,
        now_utc() - 1s);
  plant("70000000-0000-4000-8000-000000000000", Priority::Low, t - 9s, MessageState::Retrying,
        now_utc() - 2s);
  plant("80000000-0000-4000-8000-000000000000", Priority::Critical, t,
        MessageState::Retrying);  // no time
  plant("90000000-0000-4000-8000-000000000000", Priority::Critical, t, MessageState::Completed);

  std::vector<std::string> order;
  // The loop stops at the first empty take; every record returned, and every get of it, shows
  // Processing.
  while (auto r = queue_->dequeue()) {
    EXPECT_EQ(r->state, MessageState::Processing);
    EXPECT_EQ(queue_->get(r->id)->state, MessageState::Processing);
    order.push_back(r->id.substr(0, 1));
  }
  // 6 is Critical and 4 High; among the Normals 3 is oldest, 1 and 2 tie on time and the smaller
  // identifier goes first; 7 is Low and comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"6", "4", "3", "1", "2", "7"}));
  // Six taken, two still Retrying (5 and 8), one Completed.
  EXPECT_EQ(queue_->stats(), (QueueStats{0, 6, 2, 1, 0, 0}));
}

TEST_F(MessageQueueTest, DequeueBatchTakesInDequeueOrderAndLeavesTheOthersAShare) {
  auto t = now_utc() - 1h;
  plant("20000000-0000-4000-8000-000000000000", Priority::Normal, t);
  plant("10000000-0000-4000-8000-000000000000", Priority::Normal, t);
  plant("30000000-0000-4000-8000-000000000000", Priority::Normal, t - 1s);
  plant("40000000-0000-4000-8000-000000000000", Priority::High, t + 5s);
  plant("50000000-0000-4000-8000-000000000000", Priority::Critical, t, MessageState::Retrying,
        now_utc() + 1h);  // not due
  plant("60000000-0000-4000-8000-000000000000", Priority::Critical, t + 9s, MessageState::Retrying,
        now_utc() - 1s);
  plant("70000000-0000-4000-8000-000000000000", Priority::Low, t - 9s, MessageState::Retrying,
        now_utc() - 2s);
  plant("90000000-0000-4000-8000-000000000000", Priority::Critical, t, MessageState::Completed);

  // Joins the first character of each identifier, checking that every record in the batch is
  // Processing.
  auto firsts = [](const std::vector<QueuedMessage>& records) {
    std::string out;
    for (const auto& r : records) {
      EXPECT_EQ(r.state, MessageState::Processing);
      out += r.id.substr(0, 1);
    }
    return out;
  };
  // Six eligible, three takers: an even share is two.
  EXPECT_EQ(firsts(queue_->dequeue_batch(8, 3)), "64");
  // Four are left, 3, 1, 2 and 7; a limit of three stops the take before 7.
  EXPECT_EQ(firsts(queue_->dequeue_batch(3)), "312");
  EXPECT_EQ(firsts(queue_->dequeue_batch(8, 100)), "7");  // less than a share each: one
  // Only 5 remains, and it is not due, so the batch is empty.
  EXPECT_TRUE(queue_->dequeue_batch(8).empty());
  EXPECT_TRUE(queue_->dequeue_batch(0).empty());
  // Six Processing, 5 still Retrying, 9 Completed.
  EXPECT_EQ(queue_->stats(), (QueueStats{0, 6, 1, 1, 0, 0}));
  for (char c : std::string("643127")) {
    EXPECT_EQ(queue_->get(std::string(1, c) + "0000000-0000-4000-8000-000000000000")->state,
              MessageState::Processing);
  }
}

// The outcomes of a batch are applied in one write, each only while its record is still
// Processing, and logged as single marks are.
TEST_F(MessageQueueTest, MarkOutcomesAppliesEachOnlyWhileItsRecordIsProcessing) {
  LogCapture logs;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(queue_->enqueue_text("MSH|" + std::to_string(i), kPeer));
  // All five are taken, so each starts Processing.
  ASSERT_EQ(queue_->dequeue_batch(5).size(), 5u);
  // Then an operator cancels one and resets another while they are taken.
  queue_->cancel(ids[1]);
  queue_->reset_for_retry(ids[2]);
  auto unknown = new_uuid_v4();

  // Each pair is an identifier and an error: nullopt marks success, a string marks a failed
  // delivery.
  auto results = queue_->mark_outcomes({{ids[0], std::nullopt},
                                        {ids[1], std::nullopt},
                                        {ids[2], "late failure"},
                                        {ids[3], "HTTP 500"},
                                        {unknown, std::nullopt},
                                        {ids[4], std::string("bad \xff byte")}});
  // One result per pair, in the order given: the cancelled and reset records are no longer
  // Processing, and the unknown identifier is NotFound rather than an error.
  EXPECT_EQ(results, (std::vector<MarkResult>{MarkResult::Applied, MarkResult::NotProcessing,
                                              MarkResult::NotProcessing, MarkResult::Applied,
                                              MarkResult::NotFound, MarkResult::Applied}));
  EXPECT_EQ(queue_->get(ids[0])->state, MessageState::Completed);
  EXPECT_EQ(queue_->get(ids[1])->state, MessageState::Cancelled);
  auto reset = *queue_->get(ids[2]);
  EXPECT_EQ(reset.state, MessageState::Pending);
  EXPECT_EQ(reset.attempts, 0u);
  EXPECT_EQ(reset.last_error, std::nullopt);
  auto failed = *queue_->get(ids[3]);
  EXPECT_EQ(failed.state, MessageState::Retrying);
  EXPECT_EQ(failed.attempts, 1u);
  EXPECT_EQ(failed.last_error, "HTTP 500");
  EXPECT_TRUE(failed.next_retry.has_value());
  // The failure text keeps its readable parts and has its bad byte replaced, as with source
  // details.
  EXPECT_EQ(queue_->get(ids[4])->last_error, "bad \xef\xbf\xbd byte");
  EXPECT_FALSE(queue_->get(unknown).has_value());  // nothing stored for it

  EXPECT_TRUE(logs.contains({"INFO pelorin::queue: Message completed message_id=" + ids[0]}));
  EXPECT_TRUE(
      logs.contains({"message is no longer processing message_id=" + ids[1], "state=Cancelled"}));
  EXPECT_TRUE(
      logs.contains({"message is no longer processing message_id=" + ids[2], "state=Pending"}));
  // The failure is logged as a scheduled retry at attempt 1.
  EXPECT_TRUE(logs.contains({"Message scheduled for retry message_id=" + ids[3], "attempt=1"}));
  // Pending is the reset record, the two Retrying ones carry the failures of ids[3] and ids[4],
  // then one Completed and one Cancelled.
  EXPECT_EQ(queue_->stats(), (QueueStats{1, 0, 2, 1, 0, 1}));
}

TEST_F(MessageQueueTest, ARetryIsTakenOnceItsTimeComes) {
  // A ShutdownSender that is never fired, so only work or the timeout ends the wait.
  ShutdownSender never;
  auto r =
      plant(new_uuid_v4(), Priority::Normal, now_utc(), MessageState::Retrying, now_utc() + 300ms);
  // Not due yet: the retry is 300 ms away.
  EXPECT_EQ(queue_->dequeue(), std::nullopt);
  EXPECT_TRUE(queue_->wait_for_work(60s, never.signal()));  // woken by the clock, not a poll
  EXPECT_GE(now_utc(), *r.next_retry);
  auto taken = queue_->dequeue();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, r.id);
  // Dequeueing a due retry leaves its attempts and next_retry as stored.
  EXPECT_EQ(taken->attempts, r.attempts);
  EXPECT_EQ(taken->next_retry, r.next_retry);
}

TEST_F(MessageQueueTest, FailuresRetryWithBackoffUntilTheAttemptLimit) {
  LogCapture logs;
  auto id = queue_->enqueue_text("MSH|1", kPeer);
  for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
    // The first attempt takes the fresh Pending record; later ones need make_due to skip the
    // backoff.
    if (attempt > 1) make_due(id);
    ASSERT_EQ(queue_->dequeue()->id, id);
    // mark_failed returns true when the failure was applied to a Processing record.
    EXPECT_TRUE(queue_->mark_failed(id, "Sink 0 failed: timeout " + std::to_string(attempt)));
    auto r = *queue_->get(id);
    EXPECT_EQ(r.attempts, attempt);
    EXPECT_EQ(r.last_error, "Sink 0 failed: timeout " + std::to_string(attempt));
    if (attempt < 10) {
      EXPECT_EQ(r.state, MessageState::Retrying);
      ASSERT_TRUE(r.next_retry);
      // Whole seconds between the update and the retry time; duration_cast truncates.
      auto delay =
          std::chrono::duration_cast<std::chrono::seconds>(*r.next_retry - r.updated_at).count();
      // The same ranges as the built-in retry policy: after failure 4, for example, the delay is 7
      // or 8 seconds, and from failure 5 on it stays within 13 to 16.
      auto low = std::vector<int>{1, 1, 3, 7, 13, 13, 13, 13, 13}[attempt - 1];
      auto high = std::vector<int>{1, 2, 4, 8, 16, 16, 16, 16, 16}[attempt - 1];
      EXPECT_GE(delay, low) << attempt;
      EXPECT_LE(delay, high) << attempt;
      EXPECT_EQ(queue_->dequeue(), std::nullopt);  // not due yet
    } else {
      // The tenth failure reaches max_attempts, so the record is Failed and keeps no retry time.
      EXPECT_EQ(r.state, MessageState::Failed);
      EXPECT_EQ(r.next_retry, std::nullopt);
    }
  }
  // The log lines carry the attempt, the limit, the retry time and the quoted error.
  EXPECT_TRUE(logs.contains(
      {"DEBUG pelorin::queue: Message scheduled for retry message_id=" + id,
       "attempt=1 max_attempts=10 next_retry=", "error=\"Sink 0 failed: timeout 1\""}));
  EXPECT_TRUE(logs.contains({"WARN pelorin::queue: Message permanently failed message_id=" + id,
                             "attempts=10 max_attempts=10 error=\"Sink 0 failed: timeout 10\""}));
}

TEST_F(MessageQueueTest, ALimitOfOneOrZeroFailsAtTheFirstFailure) {
  // The second pass reopens on the same folder; the first pass's record is already Failed, so
  // dequeue can only take the new one.
  for (std::uint32_t limit : {1u, 0u}) {
    open(limit);
    auto id = queue_->enqueue_text("MSH|1", kPeer);
    ASSERT_TRUE(queue_->dequeue());
    queue_->mark_failed(id, "boom");
    auto r = *queue_->get(id);
    EXPECT_EQ(r.state, MessageState::Failed) << limit;
    // A single failure counts as one attempt even with a limit of zero, and the stored limit is
    // the configured one.
    EXPECT_EQ(r.attempts, 1u);
    EXPECT_EQ(r.max_attempts, limit);
  }
}

TEST_F(MessageQueueTest, CompleteResetAndCancelLogAndChangeTheRecord) {
  LogCapture logs;
  auto id = queue_->enqueue_text("MSH|1", kPeer, Priority::High);
  ASSERT_TRUE(queue_->dequeue());
  queue_->mark_failed(id, "boom");
  // Reset clears attempts, retry time and error, but keeps the priority given at enqueue.
  queue_->reset_for_retry(id);
  auto r = *queue_->get(id);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_EQ(r.next_retry, std::nullopt);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.priority, Priority::High);
  EXPECT_TRUE(
      logs.contains({"INFO pelorin::queue: Message reset for manual retry message_id=" + id}));

  ASSERT_TRUE(queue_->dequeue());
  // Completing the taken record after its reset is applied normally.
  EXPECT_TRUE(queue_->mark_complete(id));
  EXPECT_EQ(queue_->get(id)->state, MessageState::Completed);
  EXPECT_TRUE(logs.contains({"INFO pelorin::queue: Message completed message_id=" + id}));

  queue_->cancel(id);  // from any state
  EXPECT_EQ(queue_->get(id)->state, MessageState::Cancelled);
  EXPECT_TRUE(logs.contains({"INFO pelorin::queue: Message cancelled message_id=" + id}));
  // A cancelled record can be reset too, and is then eligible again.
  queue_->reset_for_retry(id);
  EXPECT_EQ(queue_->dequeue()->id, id);  // a reset record is delivered again
}

TEST_F(MessageQueueTest, UnknownIdentifiersFailAndStoreNothing) {
  auto id = new_uuid_v4();
  const std::string expected = "Message " + id + " not found";
  EXPECT_EQ(error_of([&] { queue_->cancel(id); }), expected);
  EXPECT_EQ(error_of([&] { queue_->reset_for_retry(id); }), expected);
  EXPECT_EQ(error_of([&] { queue_->mark_complete(id); }), expected);
  EXPECT_EQ(error_of([&] { queue_->mark_failed(id, "x"); }), expected);
  // A string that is no identifier at all is reported as not found, not as a format error.
  EXPECT_EQ(error_of([&] { queue_->cancel("garbage"); }), "Message garbage not found");
  // No failed call created a record.
  EXPECT_EQ(queue_->count(std::nullopt), 0u);
  EXPECT_EQ(queue_->get(id), std::nullopt);
}

// An operator's cancel or reset during a delivery is not undone by the worker's mark.
TEST_F(MessageQueueTest, AWorkersMarkAppliesOnlyWhileTheRecordIsProcessing) {
  LogCapture logs;
  auto cancelled = queue_->enqueue_text("MSH|1", kPeer);
  ASSERT_EQ(queue_->dequeue()->id, cancelled);
  // The cancel lands while the record is taken, so the worker's later mark finds it no longer
  // Processing.
  queue_->cancel(cancelled);
  // mark_complete returns false when it was not applied, and the state stays Cancelled.
  EXPECT_FALSE(queue_->mark_complete(cancelled));
  EXPECT_EQ(queue_->get(cancelled)->state, MessageState::Cancelled);
  EXPECT_TRUE(logs.contains(
      {"message is no longer processing message_id=" + cancelled, "state=Cancelled"}));

  auto reset = queue_->enqueue_text("MSH|2", kPeer);
  ASSERT_EQ(queue_->dequeue()->id, reset);
  queue_->reset_for_retry(reset);
  // The late failure neither counts an attempt nor stores its error over the reset.
  EXPECT_FALSE(queue_->mark_failed(reset, "late failure"));
  auto r = *queue_->get(reset);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_EQ(r.last_error, std::nullopt);
}

// Pages run newest first across pages; `count` gives the listing's total.
TEST_F(MessageQueueTest, ListPagesNewestFirst) {
  auto t = now_utc();
  std::vector<std::string> newest_first;
  // Plants 4 down to 0, each a minute newer; 2 is Completed, the rest Pending.
  for (int i = 4; i >= 0; --i) {
    auto id = std::to_string(i) + "0000000-0000-4000-8000-000000000000";
    plant(id, Priority::Normal, t - std::chrono::minutes(i),
          i == 2 ? MessageState::Completed : MessageState::Pending);
  }
  // Same created_at as the newest: the smaller identifier comes first.
  plant("a0000000-0000-4000-8000-000000000000", Priority::Normal, t);
  auto ids = [](const std::vector<QueuedMessage>& page) {
    std::vector<std::string> out;
    for (const auto& r : page) out.push_back(r.id.substr(0, 1));
    return out;
  };
  // 0 and a share the newest time, so 0, the smaller identifier, precedes a.
  EXPECT_EQ(ids(queue_->list(std::nullopt, 100, 0)),
            (std::vector<std::string>{"0", "a", "1", "2", "3", "4"}));
  // Offset two skips 0 and a in the unfiltered listing.
  EXPECT_EQ(ids(queue_->list(std::nullopt, 2, 2)), (std::vector<std::string>{"1", "2"}));
  // Without 2 the Pending listing is 0, a, 1, 3, 4; skipping two gives 1 and 3.
  EXPECT_EQ(ids(queue_->list(MessageState::Pending, 2, 2)), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids(queue_->list(MessageState::Pending, 2, 4)), (std::vector<std::string>{"4"}));
  EXPECT_EQ(ids(queue_->list(MessageState::Completed, 10, 0)), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(queue_->list(std::nullopt, 0, 0).empty());
  EXPECT_TRUE(queue_->list(std::nullopt, 10, 6).empty());
  EXPECT_TRUE(queue_->list(MessageState::Failed, 10, 0).empty());
  // An offset of UINT64_MAX is past every record; a limit of UINT64_MAX with no offset returns all
  // six.
  EXPECT_TRUE(queue_->list(std::nullopt, UINT64_MAX, UINT64_MAX).empty());
  EXPECT_EQ(queue_->list(std::nullopt, UINT64_MAX, 0).size(), 6u);
  EXPECT_EQ(queue_->count(std::nullopt), 6u);
  // count gives the listing's total: five Pending out of six.
  EXPECT_EQ(queue_->count(MessageState::Pending), 5u);
  EXPECT_EQ(queue_->count(MessageState::Failed), 0u);
}

TEST_F(MessageQueueTest, StatsCountEachStateAndClearEmptiesTheQueue) {
  LogCapture logs;
  EXPECT_EQ(queue_->stats(), QueueStats{});
  auto a = queue_->enqueue_text("MSH|1", kPeer);
  auto b = queue_->enqueue_text("MSH|2", kPeer);
  queue_->enqueue_text("MSH|3", kPeer);
  queue_->cancel(a);
  // Takes b, the oldest record still Pending once a is cancelled.
  ASSERT_TRUE(queue_->dequeue());
  // c Pending, b Processing, a Cancelled.
  EXPECT_EQ(queue_->stats(), (QueueStats{1, 1, 0, 0, 0, 1}));
  (void)b;
  // Clearing counts the cancelled and taken records too.
  EXPECT_EQ(queue_->clear(), 3u);
  EXPECT_EQ(queue_->stats(), QueueStats{});
  EXPECT_EQ(queue_->dequeue(), std::nullopt);
  EXPECT_TRUE(logs.contains({"INFO pelorin::queue: Cleared all messages from queue count=3"}));
}

TEST_F(MessageQueueTest, TheStatsListenerHearsEveryChangeOfTheCounts) {
  std::mutex mutex;
  std::vector<QueueStats> heard;
  // heard is filled under the same mutex that the test takes before reading it.
  queue_->set_stats_listener([&](const QueueStats& stats) {
    std::lock_guard lock(mutex);
    heard.push_back(stats);
  });
  auto id = queue_->enqueue_text("MSH|1", kPeer);
  ASSERT_TRUE(queue_->dequeue());
  queue_->mark_failed(id, "boom");
  queue_->get(id);  // reads change nothing
  queue_->clear();
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, (std::vector<QueueStats>{
                       {}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {}}));
}

// A record taken by a run that stopped is Pending again when the queue opens; one that an
// earlier version stored as Processing is returned to Pending too.
TEST_F(MessageQueueTest, ReopeningReturnsInterruptedDeliveriesToPending) {
  auto taken = queue_->enqueue_text("MSH|1", kPeer);
  auto stored_processing = queue_->enqueue_text("MSH|2", kPeer);
  auto done = queue_->enqueue_text("MSH|3", kPeer);
  // Writes Processing into storage directly, which a take never does.
  queue_->storage().update_state(stored_processing, MessageState::Processing);
  ASSERT_EQ(queue_->dequeue()->id, taken);
  // stored_processing is skipped as it is already Processing, so the second take is done.
  ASSERT_EQ(queue_->dequeue()->id, done);
  queue_->mark_complete(done);
  LogCapture logs;
  open();
  EXPECT_EQ(queue_->get(taken)->state, MessageState::Pending);
  EXPECT_EQ(queue_->get(stored_processing)->state, MessageState::Pending);
  EXPECT_EQ(queue_->get(done)->state, MessageState::Completed);
  // count=1: only the record stored as Processing needed returning; the taken one was never
  // written as Processing.
  EXPECT_TRUE(logs.contains(
      {"WARN pelorin::queue: Messages interrupted in processing returned to pending count=1"}));
  // Back to Pending, the first enqueued is again the first taken.
  EXPECT_EQ(queue_->dequeue()->id, taken);
}

// Taking a record writes nothing, yet every view shows it as Processing until its outcome is
// marked; the listing of a state pages over what callers see.
TEST_F(MessageQueueTest, ATakenRecordShowsAsProcessingEverywhere) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(queue_->enqueue_text("MSH|" + std::to_string(i), kPeer));
  }
  auto first = queue_->dequeue();
  auto second = queue_->dequeue();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, ids[0]);
  EXPECT_EQ(first->state, MessageState::Processing);
  EXPECT_EQ(queue_->get(ids[0])->state, MessageState::Processing);
  // Storage still holds Pending: the take lives only in the queue's memory.
  EXPECT_EQ(queue_->storage().get(ids[0])->state, MessageState::Pending);  // nothing written
  // The counts follow the taken view: three Pending, two Processing.
  EXPECT_EQ(queue_->stats(), (QueueStats{3, 2, 0, 0, 0, 0}));
  EXPECT_EQ(queue_->count(MessageState::Processing), 2u);
  EXPECT_EQ(queue_->count(MessageState::Pending), 3u);
  EXPECT_EQ(queue_->count(std::nullopt), 5u);

  auto ids_of = [](const std::vector<QueuedMessage>& page) {
    std::vector<std::string> out;
    for (const auto& r : page) out.push_back(r.id);
    return out;
  };
  struct Case {
    std::optional<MessageState> filter;
    std::uint64_t limit, offset;
    std::vector<std::string> expected;  // newest first
  };
  // With five records newest first as ids[4] down to ids[0], the cases page over each filtered
  // view: a Pending offset of 3 is past its three records, and the unfiltered view at offset 3
  // reaches the two taken ones.
  for (const auto& c : std::vector<Case>{
           {MessageState::Processing, 10, 0, {ids[1], ids[0]}},
           {MessageState::Processing, 1, 1, {ids[0]}},
           {MessageState::Pending, 10, 0, {ids[4], ids[3], ids[2]}},
           {MessageState::Pending, 2, 1, {ids[3], ids[2]}},
           {MessageState::Pending, 2, 3, {}},
           {std::nullopt, 2, 3, {ids[1], ids[0]}},
       }) {
    SCOPED_TRACE(::testing::Message() << (c.filter ? to_string(*c.filter) : "all") << " limit "
                                      << c.limit << " offset " << c.offset);
    auto page = queue_->list(c.filter, c.limit, c.offset);
    EXPECT_EQ(ids_of(page), c.expected);
    for (const auto& r : page) {
      bool taken = r.id == ids[0] || r.id == ids[1];
      EXPECT_EQ(r.state, taken ? MessageState::Processing : MessageState::Pending) << r.id;
    }
  }

  EXPECT_TRUE(queue_->mark_complete(ids[0]));
  EXPECT_EQ(queue_->stats(), (QueueStats{3, 1, 0, 1, 0, 0}));
  // The mark is what finally writes a state into storage.
  EXPECT_EQ(queue_->storage().get(ids[0])->state, MessageState::Completed);
}

// A worker's take from a read and its mark without waiting: a taken record stays taken until
// its mark is written, and is then seen as marked.
TEST_F(MessageQueueTest, TakingFromAReadAndMarkingWithoutWaiting) {
  auto a = queue_->enqueue_text("MSH|1", kPeer);
  auto b = queue_->enqueue_text("MSH|2", kPeer);
  // Takes the oldest Pending record; it shows as Processing at once.
  auto first = queue_->dequeue_from_read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, a);
  EXPECT_EQ(first->state, MessageState::Processing);
  EXPECT_EQ(queue_->get(a)->state, MessageState::Processing);
  EXPECT_EQ(queue_->dequeue_from_read()->id, b);
  // Both records are taken, so a third take finds nothing.
  EXPECT_EQ(queue_->dequeue_from_read(), std::nullopt);

  std::promise<MarkResult> written;
  // The mark is handed to the writer; the callback reports the result once written, with no error.
  queue_->mark_async({a, std::nullopt}, [&](MarkResult result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    written.set_value(result);
  });
  // The future waits for the writer's callback.
  EXPECT_EQ(written.get_future().get(), MarkResult::Applied);
  EXPECT_EQ(queue_->get(a)->state, MessageState::Completed);
  EXPECT_EQ(queue_->dequeue_from_read(), std::nullopt);  // b is still taken

  // An outcome for a record nobody took is not applied.
  auto c = queue_->enqueue_text("MSH|3", kPeer);
  // c is stored Pending but was never taken, so marking it is refused.
  EXPECT_EQ(queue_->mark_outcomes({{c, std::nullopt}}).front(), MarkResult::NotProcessing);
  // c Pending, b still taken, a Completed.
  EXPECT_EQ(queue_->stats(), (QueueStats{1, 1, 0, 1, 0, 0}));
}

// One damaged record does not stop the others: it is skipped, logged once, and `get` fails.
TEST_F(MessageQueueTest, ADamagedRecordIsSkippedAndReportedOnce) {
  auto t = now_utc();
  auto first = plant("10000000-0000-4000-8000-000000000000", Priority::Normal, t - 3s);
  auto damaged = plant("20000000-0000-4000-8000-000000000000", Priority::High, t - 2s);
  auto last = plant("30000000-0000-4000-8000-000000000000", Priority::Normal, t - 1s);
  // Closes the queue so its file can be edited raw and reopened.
  queue_.reset();
  auto file = dir_ / "queue.redb";
  auto bytes = testing::raw_get(file, damaged.id);
  // Five bytes cut from the end leave the record unreadable.
  testing::raw_put(file, damaged.id, bytes.substr(0, bytes.size() - 5));  // cut short

  LogCapture logs;
  open();
  EXPECT_EQ(queue_->list(std::nullopt, 10, 0).size(), 2u);
  // The damaged record is High and would come first, yet dequeue passes over it.
  EXPECT_EQ(queue_->dequeue()->id, first.id);
  EXPECT_EQ(queue_->dequeue()->id, last.id);
  EXPECT_EQ(queue_->dequeue(), std::nullopt);
  // Listing again after the takes still shows only the two readable records.
  EXPECT_EQ(queue_->list(std::nullopt, 10, 0).size(), 2u);
  EXPECT_THROW(queue_->get(damaged.id), RecordDecodeError);
  EXPECT_EQ(queue_->stats(), (QueueStats{0, 2, 0, 0, 0, 0}));
  std::size_t reports = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("ERROR pelorin::queue::storage: Skipping queue record that cannot be decoded "
                  "message_id=" +
                  damaged.id) != std::string::npos) {
      ++reports;
    }
  }
  // Listed twice and passed by two dequeues, the damaged record is still reported only once.
  EXPECT_EQ(reports, 1u);
  // Clearing removes the damaged record as well.
  EXPECT_EQ(queue_->clear(), 3u);
}

TEST_F(MessageQueueTest, EnqueueAsyncReportsOnTheWriterOnceDurable) {
  std::promise<std::tuple<std::string, std::thread::id, std::string>> stored;
  // The callback gets the new identifier, or an error, once the record is stored.
  queue_->enqueue_async("MSH|1", kPeer, Priority::Normal,
                        [&](std::string id, std::exception_ptr error) {
                          EXPECT_FALSE(error);
                          // Waiting here for another write would wait for this very thread.
                          std::string blocking;
                          try {
                            queue_->cancel(id);
                          } catch (const std::exception& e) {
                            blocking = e.what();
                          }
                          stored.set_value({id, std::this_thread::get_id(), blocking});
                        });
  auto [id, thread, blocking] = stored.get_future().get();
  // The callback ran on another thread than the caller's.
  EXPECT_NE(thread, std::this_thread::get_id());
  // A blocking call made on the writer thread throws with this message instead of waiting on
  // itself.
  EXPECT_EQ(blocking, "Blocking queue operation called on the queue's writer thread");
  EXPECT_EQ(queue_->get(id)->content, "MSH|1");
  EXPECT_EQ(queue_->get(id)->state, MessageState::Pending);

  std::promise<std::string> refused;
  // An invalid UTF-8 text reaches the callback with an empty identifier and an error.
  queue_->enqueue_async("\xC0\xAF", kPeer, Priority::Normal,
                        [&](std::string id, std::exception_ptr error) {
                          EXPECT_TRUE(id.empty());
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            refused.set_value(e.what());
                          }
                        });
  EXPECT_NE(refused.get_future().get().find("not valid UTF-8"), std::string::npos);
  // Only the first message is stored.
  EXPECT_EQ(queue_->count(std::nullopt), 1u);
}

TEST_F(MessageQueueTest, WaitForWorkWakesOnEnqueueAndEndsOnShutdownOrTimeout) {
  ShutdownSender shutdown;
  // Nothing queued: the wait ends after 20 ms with false.
  EXPECT_FALSE(queue_->wait_for_work(20ms, shutdown.signal()));

  auto woken =
      std::async(std::launch::async, [&] { return queue_->wait_for_work(60s, shutdown.signal()); });
  // The enqueue wakes the waiter long before its 60 s timeout.
  queue_->enqueue_text("MSH|1", kPeer);
  EXPECT_TRUE(woken.get());
  ASSERT_TRUE(queue_->dequeue());

  auto stopped =
      std::async(std::launch::async, [&] { return queue_->wait_for_work(60s, shutdown.signal()); });
  // Firing shutdown ends the wait with false, though nothing new was queued.
  shutdown.fire();
  EXPECT_FALSE(stopped.get());
}

// Producers and workers at once: every message is taken exactly once and none is lost.
TEST_F(MessageQueueTest, ConcurrentProducersAndWorkersLoseNothing) {
  // 4 producers × 25 messages gives 100 to deliver.
  constexpr int kProducers = 4, kWorkers = 4, kEach = 25;
  ShutdownSender stop;
  std::mutex taken_mutex;
  std::multiset<std::string> taken;
  std::atomic<int> completed = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, signal = stop.signal()] {
      while (!signal.fired()) {
        auto r = queue_->dequeue();
        if (!r) {
          // On an empty queue a worker waits up to 100 ms, then checks the stop signal again.
          queue_->wait_for_work(100ms, signal);
          continue;
        }
        {
          std::lock_guard lock(taken_mutex);
          taken.insert(r->id);
        }
        // completed counts only applied marks; with every record taken once it must reach exactly
        // 100.
        if (queue_->mark_complete(r->id)) ++completed;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) queue_->enqueue_text("MSH|" + std::to_string(i), kPeer);
    });
  }
  for (auto& t : producers) t.join();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls until all 100 are Completed or a minute has passed, so a lost message fails the checks
  // below instead of hanging.
  while (queue_->stats().completed < kProducers * kEach &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  stop.fire();
  // Workers see the fired signal within one wait and leave their loops, so the joins return.
  for (auto& t : threads) t.join();
  // All 100 are Completed and nothing is left in any other state.
  EXPECT_EQ(queue_->stats(), (QueueStats{0, 0, 0, kProducers * kEach, 0, 0}));
  EXPECT_EQ(completed.load(), kProducers * kEach);
  // The multiset keeps duplicates; equal size with its set means no identifier was taken twice.
  EXPECT_EQ(taken.size(), std::set<std::string>(taken.begin(), taken.end()).size());
}

}  // namespace
}  // namespace pelorin::queue
