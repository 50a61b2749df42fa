#include "worker/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/shutdown.h"
#include "config/sections.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "queue/storage.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "worker/create_sinks.h"
#include "worker/delivery_batch.h"
#include "worker/webhook_sink.h"

namespace pelorin::worker {
namespace {

using namespace std::chrono_literals;
using queue::MessageState;
using testing::HttpReceiver;
using testing::HttpReply;
using testing::HttpRequest;

const std::string kMessage =
    "MSH|^~\\&|SEND|SFAC|RECV|RFAC|20250203090507||ADT^A01^ADT_A01|MSG001|P|2.5\r"
    "PID|1||123^^^HOSP^MR||DOE^JOHN\r"
    "PV1|1|I|W^101^1";

// Waits until `done` holds, checking often; false when the deadline passes first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The message text a webhook request carried.
std::string delivered_text(const HttpRequest& request) {
  const std::string prefix = "{\"direction\":\"inbound\",\"message\":\"";
  std::string body = request.body.substr(prefix.size(), request.body.size() - prefix.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      char c = body[++i];
      text += c == 'r' ? '\r' : c;
    } else {
      text += body[i];
    }
  }
  return text;
}

// A sink whose delivery is whatever the test says, run on the worker's thread.
class ScriptedSink : public Sink {
 public:
  using Script = std::function<void(DeliveryBatch&, std::size_t, const parser::Message&)>;
  explicit ScriptedSink(Script script) : script_(std::move(script)) {}
  std::string_view type() const override { return "scripted"; }
  void add_to(DeliveryBatch& batch, std::size_t slot,
              const parser::Message& message) const override {
    script_(batch, slot, message);
  }

 private:
  Script script_;
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  void open_queue(std::uint32_t max_attempts = 10) {
    config::RedbConfig redb;
    redb.data_dir = dir_.path();
    queue_ = queue::MessageQueue::open(redb, max_attempts);
  }

  std::string enqueue(const std::string& content = kMessage) {
    return queue_->enqueue_text(content, {queue::SourceType::Tcp, "127.0.0.1:40000"});
  }

  queue::QueuedMessage record(const std::string& id) {
    auto r = queue_->get(id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(queue::QueuedMessage{});
  }

  bool reaches(const std::string& id, MessageState state) {
    return eventually([&] {
      auto r = queue_->get(id);
      return r && r->state == state;
    });
  }

  void start(std::vector<std::shared_ptr<Sink>> sinks, std::size_t count = 2,
             std::optional<config::MshOverrides> overrides = std::nullopt) {
    if (!queue_) open_queue();
    config::WorkerConfig workers;
    workers.count = count;
    pool_ = std::make_unique<WorkerPool>(std::move(sinks), overrides, queue_, workers);
    stopped_ = pool_->start(sender_.signal());
  }

  // Fires the pool's signal and waits for every worker to end.
  void stop() {
    sender_.fire();
    ASSERT_EQ(stopped_.wait_for(10s), std::future_status::ready);
  }

  void TearDown() override {
    sender_.fire();
    pool_.reset();
  }

  testing::TempDir dir_;
  std::shared_ptr<queue::MessageQueue> queue_;
  ShutdownSender sender_;
  std::unique_ptr<WorkerPool> pool_;
  std::future<void> stopped_;
};

std::shared_ptr<Sink> webhook(const HttpReceiver& receiver) {
  return std::make_shared<WebhookSink>(receiver.url(), std::nullopt, 5s);
}

TEST_F(WorkerPoolTest, DeliversEveryMessageAndCompletesIt) {
  testing::LogCapture logs;
  HttpReceiver receiver;
  open_queue();
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(enqueue());
  start({webhook(receiver)}, 4);

  ASSERT_TRUE(receiver.wait_for_requests(60));
  for (const auto& id : ids) {
    ASSERT_TRUE(reaches(id, MessageState::Completed)) << id;
    EXPECT_TRUE(logs.wait_for({"INFO pelorin::worker: Worker ", " completed message " + id}));
    EXPECT_TRUE(logs.contains({"DEBUG pelorin::worker: Worker ", " processing message " + id}));
  }
  EXPECT_TRUE(logs.contains({"INFO pelorin::worker: Starting 4 workers"}));
  for (const auto& request : receiver.requests()) EXPECT_EQ(delivered_text(request), kMessage);
  // Each worker keeps its connections (one per message it delivers at once, at most 8) for
  // the next messages.
  EXPECT_LE(receiver.connection_count(), 4u * 8u);
  stop();
  EXPECT_EQ(receiver.request_count(), 60u);
}

TEST_F(WorkerPoolTest, FailingSecondSinkRetriesTheMessageToBoth) {
  testing::LogCapture logs;
  HttpReceiver first;
  HttpReceiver second;
  second.queue_reply(HttpReply(500, "down"));
  open_queue();
  std::string id = enqueue();
  start({webhook(first), webhook(second)}, 1);

  const std::string error = "Sink 1 failed: HTTP 500 Internal Server Error from webhook: down";
  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  auto r = record(id);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.last_error, error);
  EXPECT_TRUE(r.next_retry.has_value());
  EXPECT_TRUE(
      logs.contains({"WARN pelorin::worker: Worker 0 failed message " + id + ": " + error}));

  // The next attempt goes to both sinks again, the one that succeeded included.
  queue_->reset_for_retry(id);
  ASSERT_TRUE(reaches(id, MessageState::Completed));
  EXPECT_EQ(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 2u);
}

TEST_F(WorkerPoolTest, LowestFailingSinkNamesTheError) {
  HttpReceiver first;
  HttpReceiver second;
  first.reply_with(HttpReply(404, "nope"));
  second.reply_with(HttpReply(503, "busy"));
  open_queue();
  std::string id = enqueue();
  start({webhook(first), webhook(second)}, 1);
  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  EXPECT_EQ(record(id).last_error, "Sink 0 failed: HTTP 404 Not Found from webhook: nope");
  EXPECT_EQ(second.request_count(), 1u);
}

TEST_F(WorkerPoolTest, AttemptLimitEndsInFailedWithNextRetryCleared) {
  HttpReceiver receiver;
  receiver.reply_with(HttpReply(404, "nope"));
  open_queue(2);
  std::string id = enqueue();
  auto retries_before = metrics::sink_retries_total().with("webhook").get();
  start({webhook(receiver)}, 1);

  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  EXPECT_TRUE(record(id).next_retry.has_value());
  // The first retry comes due after about a second.
  ASSERT_TRUE(reaches(id, MessageState::Failed));
  auto r = record(id);
  EXPECT_EQ(r.attempts, 2u);
  EXPECT_FALSE(r.next_retry.has_value());
  EXPECT_EQ(r.last_error, "Sink 0 failed: HTTP 404 Not Found from webhook: nope");
  EXPECT_EQ(receiver.request_count(), 2u);
  EXPECT_EQ(metrics::sink_retries_total().with("webhook").get() - retries_before, 1u);
}

// With several messages waiting, a worker delivers a few together: every message to every
// sink in one delivery batch, each message with its own outcome, all marked at once.
// The worker count bounds the load on a receiver: each worker has one delivery in flight, and
// a single worker delivers in the queue's order (priority, then age), as ordered feeds need.
TEST_F(WorkerPoolTest, WorkerCountBoundsDeliveriesInFlightAndOneWorkerKeepsOrder) {
  struct Case {
    std::size_t workers;
  };
  for (const Case c : {Case{1}, Case{3}}) {
    SCOPED_TRACE(c.workers);
    testing::TempDir dir;
    config::RedbConfig redb;
    redb.data_dir = dir.path();
    auto queue = queue::MessageQueue::open(redb, 10);
    std::vector<std::pair<std::string, queue::Priority>> sent = {
        {"N0", queue::Priority::Normal},   {"L0", queue::Priority::Low},
        {"H0", queue::Priority::High},     {"N1", queue::Priority::Normal},
        {"C0", queue::Priority::Critical}, {"N2", queue::Priority::Normal},
        {"H1", queue::Priority::High},     {"N3", queue::Priority::Normal},
        {"L1", queue::Priority::Low},      {"N4", queue::Priority::Normal},
        {"N5", queue::Priority::Normal},   {"N6", queue::Priority::Normal}};
    std::vector<std::string> ids;
    for (const auto& [control_id, priority] : sent) {
      std::string text = kMessage;
      text.replace(text.find("MSG001"), 6, control_id);
      ids.push_back(
          queue->enqueue_text(text, {queue::SourceType::Tcp, "127.0.0.1:40000"}, priority));
    }
    // MSH-10 in the order one worker must deliver them.
    const std::vector<std::string> expected = {"C0", "H0", "H1", "N0", "N1", "N2",
                                               "N3", "N4", "N5", "N6", "L0", "L1"};

    std::mutex mutex;
    std::vector<std::string> order;
    std::size_t in_flight = 0, most_in_flight = 0;
    HttpReceiver receiver;
    receiver.reply_with([&](const HttpRequest& request) {
      {
        std::lock_guard lock(mutex);
        order.push_back(parser::Message::parse(delivered_text(request)).header().id());
        most_in_flight = std::max(most_in_flight, ++in_flight);
      }
      // Holds the request open a moment, so that a second one sent alongside would overlap.
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mutex);
      --in_flight;
      return HttpReply(204);
    });
    config::WorkerConfig workers;
    workers.count = c.workers;
    ShutdownSender sender;
    WorkerPool pool({webhook(receiver)}, std::nullopt, queue, workers);
    auto stopped = pool.start(sender.signal());
    ASSERT_TRUE(eventually([&] { return queue->count(MessageState::Completed) == ids.size(); }));
    sender.fire();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);

    std::lock_guard lock(mutex);
    EXPECT_LE(most_in_flight, c.workers);
    EXPECT_EQ(order.size(), ids.size());
    if (c.workers == 1) {
      EXPECT_EQ(order, expected);
      EXPECT_EQ(receiver.connection_count(), 1u);
    }
  }
}

TEST_F(WorkerPoolTest, UnparsableContentIsAFailedAttempt) {
  testing::LogCapture logs;
  HttpReceiver receiver;
  open_queue();
  std::string empty = enqueue("");
  std::string no_header = enqueue("PID|1");
  start({webhook(receiver)}, 1);

  ASSERT_TRUE(reaches(empty, MessageState::Retrying));
  ASSERT_TRUE(reaches(no_header, MessageState::Retrying));
  EXPECT_EQ(record(empty).last_error, "Parse error: Empty message");
  EXPECT_EQ(record(no_header).last_error, "Parse error: Message must start with MSH segment");
  EXPECT_TRUE(logs.contains(
      {"ERROR pelorin::worker: Worker 0 parse error for " + empty + ": Empty message"}));
  EXPECT_EQ(receiver.request_count(), 0u);
}

TEST_F(WorkerPoolTest, OverridesApplyToTheDeliveredCopyAtEveryAttempt) {
  HttpReceiver receiver;
  receiver.queue_reply(HttpReply(500));
  config::MshOverrides overrides;
  overrides.sending_application = "BROKER";
  overrides.regenerate_control_id = true;
  open_queue();
  std::string id = enqueue();
  start({webhook(receiver)}, 1, overrides);

  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  queue_->reset_for_retry(id);
  ASSERT_TRUE(reaches(id, MessageState::Completed));

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> control_ids;
  for (const auto& request : requests) {
    auto delivered = parser::Message::parse(delivered_text(request));
    EXPECT_EQ(delivered.header().sending_application(), "BROKER");
    EXPECT_EQ(delivered.header().sending_facility(), "SFAC");
    control_ids.push_back(delivered.header().id());
  }
  EXPECT_NE(control_ids[0], "MSG001");
  EXPECT_NE(control_ids[1], "MSG001");
  EXPECT_NE(control_ids[0], control_ids[1]);
  EXPECT_EQ(record(id).content, kMessage);
}

TEST_F(WorkerPoolTest, WithoutSinksAMessageCompletesAtOnce) {
  open_queue();
  std::string id = enqueue();
  start({}, 1);
  EXPECT_TRUE(reaches(id, MessageState::Completed));
}

TEST_F(WorkerPoolTest, IdleWorkersStopWhenSignalled) {
  testing::LogCapture logs;
  start({}, 3);
  ASSERT_TRUE(
      eventually([&] { return logs.contains({"DEBUG pelorin::worker: Worker 2 started"}); }));
  stop();
}

TEST_F(WorkerPoolTest, BusyWorkerFinishesItsMessageThenStops) {
  HttpReceiver receiver;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  receiver.reply_with([released](const HttpRequest&) {
    released.wait_for(10s);
    return HttpReply(204);
  });
  open_queue();
  std::string first = enqueue();
  start({webhook(receiver)}, 1);
  ASSERT_TRUE(receiver.wait_for_requests(1));

  sender_.fire();
  std::string second = enqueue();
  // The pool waits for the delivery in hand and its mark.
  EXPECT_EQ(stopped_.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopped_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(record(first).state, MessageState::Completed);
  // Nothing new is taken once the stop was asked for.
  EXPECT_EQ(record(second).state, MessageState::Pending);
  EXPECT_EQ(receiver.request_count(), 1u);
}

// A queue write that fails during the mark: the test makes the stored record unreadable while
// the delivery runs, and puts it back when told to.
class BrokenRecord {
 public:
  explicit BrokenRecord(queue::MessageQueue& queue) : queue_(queue) {}
  void break_it(const std::string& id) {
    queue_.storage().write([&](queue::WriteTxn& txn) {
      saved_ = txn.get(id);
      txn.put(*saved_, "not a record");
    });
  }
  void repair() {
    queue_.storage().write([&](queue::WriteTxn& txn) { txn.put(*saved_); });
  }

 private:
  queue::MessageQueue& queue_;
  std::optional<queue::QueuedMessage> saved_;
};

TEST_F(WorkerPoolTest, FailingMarkIsLoggedAndRetried) {
  testing::LogCapture logs;
  open_queue();
  BrokenRecord broken(*queue_);
  std::string good = enqueue();
  std::string bad = enqueue();
  std::atomic<int> calls = 0;
  auto sink = std::make_shared<ScriptedSink>(
      [&](DeliveryBatch& batch, std::size_t slot, const parser::Message&) {
        // The second message's record breaks while it is delivered.
        if (++calls == 2) broken.break_it(bad);
        batch.complete(slot, nullptr);
      });
  start({sink}, 1);

  ASSERT_TRUE(reaches(good, MessageState::Completed));
  ASSERT_TRUE(
      logs.wait_for({"ERROR pelorin::worker: Worker 0 failed to mark " + bad + " complete: "}));
  broken.repair();
  ASSERT_TRUE(logs.wait_for({"INFO pelorin::worker: Worker 0 completed message " + bad}));
  EXPECT_EQ(record(bad).state, MessageState::Completed);
  stop();
}

TEST_F(WorkerPoolTest, FailingMarkFailedIsLoggedAndRetried) {
  testing::LogCapture logs;
  open_queue();
  BrokenRecord broken(*queue_);
  std::string id = enqueue();
  std::atomic<int> calls = 0;
  auto sink = std::make_shared<ScriptedSink>(
      [&](DeliveryBatch& batch, std::size_t slot, const parser::Message&) {
        if (++calls == 1) broken.break_it(id);
        batch.complete(slot, std::make_exception_ptr(Error("boom")));
      });
  start({sink}, 1);

  ASSERT_TRUE(
      logs.wait_for({"ERROR pelorin::worker: Worker 0 failed to mark " + id + " failed: "}));
  broken.repair();
  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  EXPECT_EQ(record(id).last_error, "Sink 0 failed: boom");
  EXPECT_EQ(record(id).attempts, 1u);
  stop();
}

TEST_F(WorkerPoolTest, MarkOfARemovedRecordIsLoggedOnce) {
  testing::LogCapture logs;
  open_queue();
  std::string cleared = enqueue();
  auto sink = std::make_shared<ScriptedSink>(
      [this, calls = std::make_shared<std::atomic<int>>(0)](DeliveryBatch& batch, std::size_t slot,
                                                            const parser::Message&) {
        if (++*calls == 1) queue_->clear();
        batch.complete(slot, nullptr);
      });
  start({sink}, 1);
  const std::string line = "ERROR pelorin::worker: Worker 0 failed to mark " + cleared +
                           " complete: Message " + cleared + " not found";
  ASSERT_TRUE(logs.wait_for({line}));
  // The worker goes on with the next message; the lost mark is not tried again.
  std::string next = enqueue();
  ASSERT_TRUE(reaches(next, MessageState::Completed));
  int count = 0;
  for (const auto& l : logs.lines()) count += l.find(line) != std::string::npos;
  EXPECT_EQ(count, 1);
  stop();
}

TEST_F(WorkerPoolTest, StoppingPoolGivesUpAMarkThatKeepsFailing) {
  testing::LogCapture logs;
  open_queue();
  BrokenRecord broken(*queue_);
  std::string id = enqueue();
  auto sink = std::make_shared<ScriptedSink>(
      [&](DeliveryBatch& batch, std::size_t slot, const parser::Message&) {
        broken.break_it(id);
        batch.complete(slot, nullptr);
      });
  start({sink}, 1);
  ASSERT_TRUE(logs.wait_for({"failed to mark " + id + " complete: "}));
  stop();
  EXPECT_TRUE(logs.contains({"ERROR pelorin::worker: Worker 0 gave up marking " + id}));
  broken.repair();
  EXPECT_EQ(record(id).state, MessageState::Processing);
}

TEST_F(WorkerPoolTest, MovesTheDeliveryMetrics) {
  auto counter = [](auto& family, auto... labels) { return family.with(labels...).get(); };
  auto delivered = [&] { return counter(metrics::messages_processed_total(), "tcp"); };
  auto failed = [&] { return counter(metrics::messages_failed_total(), "tcp", "delivery"); };
  auto sink_ok = [&] { return counter(metrics::sink_deliveries_total(), "webhook", "success"); };
  auto sink_bad = [&] { return counter(metrics::sink_deliveries_total(), "webhook", "failure"); };
  auto retries = [&] { return counter(metrics::sink_retries_total(), "webhook"); };
  auto worker0 = [&] { return counter(metrics::worker_messages_processed_total(), "0"); };
  auto errors0 = [&] { return counter(metrics::worker_errors_total(), "0", "delivery"); };
  const auto before =
      std::vector{delivered(), failed(), sink_ok(), sink_bad(), retries(), worker0(), errors0()};

  HttpReceiver receiver;
  receiver.queue_reply(HttpReply(500));
  open_queue();
  std::string id = enqueue();
  start({webhook(receiver)}, 1);
  ASSERT_TRUE(reaches(id, MessageState::Retrying));
  queue_->reset_for_retry(id);
  ASSERT_TRUE(reaches(id, MessageState::Completed));
  stop();

  const auto after =
      std::vector{delivered(), failed(), sink_ok(), sink_bad(), retries(), worker0(), errors0()};
  // One failed attempt, then (after the reset, so not counted as a retry) one that completed.
  EXPECT_EQ(after[0] - before[0], 1u) << "messages_processed_total";
  EXPECT_EQ(after[1] - before[1], 1u) << "messages_failed_total";
  EXPECT_EQ(after[2] - before[2], 1u) << "sink_deliveries_total success";
  EXPECT_EQ(after[3] - before[3], 1u) << "sink_deliveries_total failure";
  EXPECT_EQ(after[4] - before[4], 0u) << "sink_retries_total";
  EXPECT_EQ(after[5] - before[5], 2u) << "worker_messages_processed_total";
  EXPECT_EQ(after[6] - before[6], 1u) << "worker_errors_total";
  EXPECT_EQ(metrics::worker_active().get(), 0);
}

TEST(CreateSinksTest, OneWebhookPerEntryInOrder) {
  config::SinkConfig::Webhook a{"http://127.0.0.1:1/a", "secret", 7};
  config::SinkConfig::Webhook b{"http://127.0.0.1:1/b", std::nullopt, 30};
  auto sinks = create_sinks({a, b});
  ASSERT_EQ(sinks.size(), 2u);
  auto first = std::dynamic_pointer_cast<WebhookSink>(sinks[0]);
  auto second = std::dynamic_pointer_cast<WebhookSink>(sinks[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->url(), "http://127.0.0.1:1/a");
  EXPECT_EQ(first->timeout(), 7s);
  EXPECT_EQ(second->url(), "http://127.0.0.1:1/b");
  EXPECT_EQ(second->type(), "webhook");
  EXPECT_TRUE(create_sinks({}).empty());
}

}  // namespace
}  // namespace pelorin::worker
