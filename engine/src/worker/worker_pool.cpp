#include "worker/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "config/sections.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "worker/delivery_batch.h"
#include "worker/msh_overrides.h"

namespace pelorin::worker {
namespace {

using namespace std::chrono_literals;

// An idle worker sleeps until the queue says a record may be eligible. The poll is only a
// safety net for a missed wake-up: worker 0 keeps the short one, the others a long one, because
// every wake-up of an idle thread costs CPU that an idle broker should not spend.
constexpr auto kIdlePoll = 100ms;
constexpr auto kIdlePollOthers = 5s;
constexpr auto kDequeueErrorPause = 1s;
constexpr auto kFirstMarkRetry = 100ms;
constexpr auto kLastMarkRetry = 5s;
// Marks a worker may leave to the writer before it waits for some: a bound on what a slow disk
// lets pile up.
constexpr std::size_t kMaxMarksPending = 64;

// The per-worker metrics of one worker; a child appears at its first event, not before.
struct WorkerMetrics {
  explicit WorkerMetrics(unsigned id) : worker_id(std::to_string(id)) {}
  void processed() const { metrics::worker_messages_processed_total().with(worker_id).inc(); }
  void error(std::string_view type) const {
    metrics::worker_errors_total().with(worker_id, type).inc();
  }
  std::string worker_id;
};

// How one attempt ended, for the metrics.
enum class Attempt { Completed, ParseFailed, DeliveryFailed, Unmarked };

// The message a worker holds, on its way through an attempt (and its mark).
struct InHand {
  queue::QueuedMessage record;
  std::chrono::steady_clock::time_point taken;
  std::optional<parser::Message> message;  // the copy delivered, overrides applied
  std::optional<std::string> error;        // the attempt's failure, once known
  Attempt attempt = Attempt::Completed;

  // The outcome its mark writes, as the log lines name it.
  const char* outcome() const { return error ? "failed" : "complete"; }
};

// A worker's marks handed to the queue and not yet settled. The queue's writer reports each
// here; the worker settles them on its own thread.
struct Marks {
  struct Written {
    std::shared_ptr<InHand> item;
    queue::MarkResult result;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable written_cv;
  std::deque<Written> written;
  std::size_t pending = 0;  // handed over, not yet settled
};

}  // namespace

struct WorkerPool::Impl {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::optional<config::MshOverrides> overrides;
  std::shared_ptr<queue::MessageQueue> queue;
  std::size_t count;

  // Fired by the caller's signal, or by the destructor; the workers watch only this one.
  ShutdownSender stop_sender;
  ShutdownSignal stop = stop_sender.signal();
  ShutdownSubscription forward;
  std::vector<std::thread> threads;
  std::promise<void> stopped;
  std::atomic<std::size_t> running{0};
  bool started = false;

  void run_worker(unsigned id);
  void prepare(unsigned id, const WorkerMetrics& m, InHand& item);
  void deliver(unsigned id, const WorkerMetrics& m, DeliveryBatch& batch, InHand& item);
  void hand_over_mark(unsigned id, const WorkerMetrics& m, Marks& marks,
                      std::shared_ptr<InHand> item);
  void settle(unsigned id, const WorkerMetrics& m, Marks& marks, std::size_t at_most_pending);
  void record_outcome(unsigned id, const WorkerMetrics& m, InHand& item);
  void take_result(unsigned id, const WorkerMetrics& m, InHand& item, queue::MarkResult result);
  void finish(const WorkerMetrics& m, const InHand& item);
};

void WorkerPool::Impl::run_worker(unsigned id) {
  log::logger(log::Target::Worker).debug("Worker {} started", id);
  const WorkerMetrics m(id);
  DeliveryBatch batch;  // this worker's connections, kept from one message to the next
  Marks marks;
  // The worker does not wait for its marks to be written: it takes the next record from a read
  // while the writer commits the last outcome with other workers' marks and new messages. A
  // taken record stays taken until its mark is written, so nobody delivers it twice.
  std::optional<queue::QueuedMessage> next;
  while (next || !stop.fired()) {
    auto record = std::move(next);
    next.reset();
    if (!record) {
      settle(id, m, marks, 0);  // an idle worker has nothing unsettled
      try {
        record = queue->dequeue_from_read();
      } catch (const std::exception& e) {
        log::logger(log::Target::Worker)
            .error("Worker {} dequeue error: {}", id, log::bounded(e.what()));
        m.error("dequeue");
        stop.wait_for(kDequeueErrorPause);
        continue;
      }
    }
    if (!record) {
      queue->wait_for_work(id == 0 ? kIdlePoll : kIdlePollOthers, stop);
      continue;
    }

    auto item = std::make_shared<InHand>();
    item->record = std::move(*record);
    item->taken = std::chrono::steady_clock::now();
    {
      metrics::GaugeScope active(metrics::worker_active());
      try {
        prepare(id, m, *item);
        if (item->message) deliver(id, m, batch, *item);
      } catch (const std::exception& e) {
        // Nothing of the attempt may strand a record in Processing.
        if (!item->error) {
          log::logger(log::Target::Worker)
              .error("Worker {} failed message {}: {}", id, item->record.id,
                     log::bounded(e.what()));
          m.error("delivery");
          item->error = e.what();
          item->attempt = Attempt::DeliveryFailed;
        }
      }
    }
    item->message.reset();
    hand_over_mark(id, m, marks, std::move(item));
    if (!stop.fired()) {
      try {
        next = queue->dequeue_from_read();
      } catch (const std::exception& e) {
        log::logger(log::Target::Worker)
            .error("Worker {} dequeue error: {}", id, log::bounded(e.what()));
        m.error("dequeue");
      }
    }
    settle(id, m, marks, kMaxMarksPending);
  }
  settle(id, m, marks, 0);
}

// Hands the outcome to the queue's writer without waiting for it.
void WorkerPool::Impl::hand_over_mark(unsigned id, const WorkerMetrics& m, Marks& marks,
                                      std::shared_ptr<InHand> item) {
  {
    std::lock_guard lock(marks.mutex);
    ++marks.pending;
  }
  try {
    queue->mark_async({item->record.id, item->error},
                      [&marks, item](queue::MarkResult result, std::exception_ptr error) {
                        // Notified under the lock: once the worker sees this entry, `marks`
                        // may go.
                        std::lock_guard lock(marks.mutex);
                        marks.written.push_back({item, result, error});
                        marks.written_cv.notify_one();
                      });
  } catch (const std::exception&) {
    {
      std::lock_guard lock(marks.mutex);
      --marks.pending;
    }
    record_outcome(id, m, *item);  // the queue refused it at once: try as a blocking write
    finish(m, *item);
  }
}

// Settles the marks written so far, waiting until no more than `at_most_pending` are left. A
// mark whose write failed is tried again as a blocking write.
void WorkerPool::Impl::settle(unsigned id, const WorkerMetrics& m, Marks& marks,
                              std::size_t at_most_pending) {
  for (;;) {
    std::deque<Marks::Written> written;
    {
      std::unique_lock lock(marks.mutex);
      marks.written_cv.wait(
          lock, [&] { return marks.pending <= at_most_pending || !marks.written.empty(); });
      written.swap(marks.written);
      marks.pending -= written.size();
    }
    for (auto& w : written) {
      auto& item = *w.item;
      if (w.error) {
        try {
          std::rethrow_exception(w.error);
        } catch (const std::exception& e) {
          log::logger(log::Target::Worker)
              .error("Worker {} failed to mark {} {}: {}", id, item.record.id, item.outcome(),
                     log::bounded(e.what()));
        }
        m.error("mark");
        record_outcome(id, m, item);
      } else {
        take_result(id, m, item, w.result);
      }
      finish(m, item);
    }
    std::lock_guard lock(marks.mutex);
    if (marks.pending <= at_most_pending && marks.written.empty()) return;
  }
}

// The attempt's metrics, once its outcome is settled.
void WorkerPool::Impl::finish(const WorkerMetrics& m, const InHand& item) {
  std::string_view source = queue::label(item.record.source.source_type);
  switch (item.attempt) {
    case Attempt::Completed:
      metrics::messages_processed_total().with(source).inc();
      break;
    case Attempt::ParseFailed:
      metrics::messages_failed_total().with(source, "parse").inc();
      break;
    case Attempt::DeliveryFailed:
      metrics::messages_failed_total().with(source, "delivery").inc();
      break;
    case Attempt::Unmarked:
      break;
  }
  m.processed();
  metrics::queue_processing_duration_seconds().with(source).observe_duration(
      std::chrono::steady_clock::now() - item.taken);
}

// Parses the message and applies the overrides; a message that cannot be parsed gets its
// failure here and is not delivered.
void WorkerPool::Impl::prepare(unsigned id, const WorkerMetrics& m, InHand& item) {
  const auto& record = item.record;
  log::logger(log::Target::Worker).debug("Worker {} processing message {}", id, record.id);
  try {
    item.message.emplace(parser::Message::parse(record.content));
    // The parsed copy is what is delivered; the text is not needed again.
    std::string().swap(item.record.content);
  } catch (const std::exception& e) {
    log::logger(log::Target::Worker)
        .error("Worker {} parse error for {}: {}", id, record.id, log::bounded(e.what()));
    m.error("parse");
    item.error = std::string("Parse error: ") + e.what();
    item.attempt = Attempt::ParseFailed;
    return;
  }
  // The overrides act on this copy only, afresh at every attempt; the stored text stays.
  if (overrides) apply_msh_overrides(item.message->header(), *overrides);
}

// Delivers the parsed message to every sink at once; entry i of the delivery batch is sink i.
void WorkerPool::Impl::deliver(unsigned id, const WorkerMetrics& m, DeliveryBatch& batch,
                               InHand& item) {
  const std::size_t n = sinks.size();
  batch.begin(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      sinks[i]->add_to(batch, i, *item.message);
    } catch (...) {
      batch.complete(i, std::current_exception());
    }
  }
  auto outcomes = batch.finish();

  for (std::size_t i = 0; i < n; ++i) {
    std::string_view type = sinks[i]->type();
    const auto& o = outcomes[i];
    metrics::sink_deliveries_total().with(type, o.error ? "failure" : "success").inc();
    metrics::sink_delivery_duration_seconds().with(type).observe_duration(o.elapsed);
    if (item.record.attempts > 0) metrics::sink_retries_total().with(type).inc();
  }
  // The lowest failing sink names the failure; the others' errors are dropped.
  auto failed = std::find_if(outcomes.begin(), outcomes.end(),
                             [](const DeliveryOutcome& o) { return o.error.has_value(); });
  if (failed != outcomes.end()) {
    std::string error =
        "Sink " + std::to_string(failed - outcomes.begin()) + " failed: " + *failed->error;
    log::logger(log::Target::Worker)
        .warn("Worker {} failed message {}: {}", id, item.record.id, log::bounded(error));
    m.error("delivery");
    item.error = std::move(error);
    item.attempt = Attempt::DeliveryFailed;
  }
}

// A mark that cannot be written would leave the record taken for good, so it is logged and
// tried again, with growing pauses, until it succeeds. Once the pool is stopping, one further
// try is made and then the record is left as it is (it returns to Pending when the queue next
// opens).
void WorkerPool::Impl::record_outcome(unsigned id, const WorkerMetrics& m, InHand& item) {
  auto pause = std::chrono::milliseconds(kFirstMarkRetry);
  bool tried_while_stopping = false;
  for (;;) {
    try {
      auto result = queue->mark_outcomes({{item.record.id, item.error}}).front();
      take_result(id, m, item, result);
      return;
    } catch (const std::exception& e) {
      log::logger(log::Target::Worker)
          .error("Worker {} failed to mark {} {}: {}", id, item.record.id, item.outcome(),
                 log::bounded(e.what()));
      m.error("mark");
      if (tried_while_stopping) {
        log::logger(log::Target::Worker)
            .error("Worker {} gave up marking {} {} while stopping; the record stays Processing",
                   id, item.record.id, item.outcome());
        if (!item.error) item.attempt = Attempt::Unmarked;
        return;
      }
    }
    tried_while_stopping = stop.wait_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLastMarkRetry);
  }
}

void WorkerPool::Impl::take_result(unsigned id, const WorkerMetrics& m, InHand& item,
                                   queue::MarkResult result) {
  switch (result) {
    case queue::MarkResult::Applied:
      if (!item.error)
        log::logger(log::Target::Worker).info("Worker {} completed message {}", id, item.record.id);
      return;
    case queue::MarkResult::NotProcessing:
      break;
    case queue::MarkResult::NotFound:
      log::logger(log::Target::Worker)
          .error("Worker {} failed to mark {} {}: Message {} not found", id, item.record.id,
                 item.outcome(), item.record.id);
      m.error("mark");
      break;
  }
  if (!item.error) item.attempt = Attempt::Unmarked;
}

WorkerPool::WorkerPool(std::vector<std::shared_ptr<Sink>> sinks,
                       const std::optional<config::MshOverrides>& overrides,
                       std::shared_ptr<queue::MessageQueue> queue,
                       const config::WorkerConfig& config)
    : impl_(std::make_unique<Impl>()) {
  impl_->sinks = std::move(sinks);
  impl_->overrides = overrides;
  impl_->queue = std::move(queue);
  impl_->count = config.count;
}

WorkerPool::~WorkerPool() {
  impl_->stop_sender.fire();
  for (auto& t : impl_->threads) t.join();
  impl_->forward.reset();
}

std::future<void> WorkerPool::start(ShutdownSignal shutdown) {
  Impl& s = *impl_;
  if (s.started) throw Error("Worker pool already started");
  s.started = true;
  auto done = s.stopped.get_future();
  log::logger(log::Target::Worker).info("Starting {} workers", s.count);
  if (s.count == 0) {
    s.stopped.set_value();
  } else {
    s.running = s.count;
    s.threads.reserve(s.count);
    for (std::size_t i = 0; i < s.count; ++i) {
      s.threads.emplace_back([&s, id = static_cast<unsigned>(i)] {
        try {
          s.run_worker(id);
        } catch (const std::exception& e) {
          log::logger(log::Target::Worker)
              .error("Worker {} stopped: {}", id, log::bounded(e.what()));
        }
        if (--s.running == 0) s.stopped.set_value();
      });
    }
  }
  s.forward = shutdown.on_fire([&s] { s.stop_sender.fire(); });
  return done;
}

}  // namespace pelorin::worker
