#include "worker/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/log.h"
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

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("pelorin::worker");
  return instance;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_not_found(const std::exception& e, const std::string& message_id) {
  return std::string_view(e.what()) == "Message " + message_id + " not found";
}

// The `source` label of the message metrics.
std::string_view source_label(queue::SourceType type) {
  switch (type) {
    case queue::SourceType::Tcp:
      return "tcp";
    case queue::SourceType::File:
      return "file";
    case queue::SourceType::Api:
      return "api";
  }
  return "unknown";
}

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
  Attempt handle(unsigned id, const WorkerMetrics& m, DeliveryBatch& batch,
                 const queue::QueuedMessage& record);
  void mark_failed(unsigned id, const WorkerMetrics& m, const std::string& message_id,
                   const std::string& error);
  bool mark_complete(unsigned id, const WorkerMetrics& m, const std::string& message_id);
  template <class Mark>
  bool record_outcome(unsigned id, const WorkerMetrics& m, const std::string& message_id,
                      std::string_view outcome, Mark mark);
};

void WorkerPool::Impl::run_worker(unsigned id) {
  logger()->debug("Worker {} started", id);
  const WorkerMetrics m(id);
  DeliveryBatch batch;  // this worker's connections, kept from one message to the next
  while (!stop.fired()) {
    std::optional<queue::QueuedMessage> record;
    try {
      record = queue->dequeue();
    } catch (const std::exception& e) {
      logger()->error("Worker {} dequeue error: {}", id, e.what());
      m.error("dequeue");
      stop.wait_for(kDequeueErrorPause);
      continue;
    }
    if (!record) {
      queue->wait_for_work(id == 0 ? kIdlePoll : kIdlePollOthers, stop);
      continue;
    }

    metrics::GaugeScope active(metrics::worker_active());
    auto taken = std::chrono::steady_clock::now();
    std::string_view source = source_label(record->source.source_type);
    Attempt attempt;
    try {
      attempt = handle(id, m, batch, *record);
    } catch (const std::exception& e) {
      // Nothing of the attempt may strand the record in Processing.
      logger()->error("Worker {} failed message {}: {}", id, record->id, e.what());
      m.error("delivery");
      mark_failed(id, m, record->id, e.what());
      attempt = Attempt::DeliveryFailed;
    }
    switch (attempt) {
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
        std::chrono::steady_clock::now() - taken);
  }
}

Attempt WorkerPool::Impl::handle(unsigned id, const WorkerMetrics& m, DeliveryBatch& batch,
                                 const queue::QueuedMessage& record) {
  logger()->debug("Worker {} processing message {}", id, record.id);
  std::optional<parser::Message> message;
  try {
    message.emplace(parser::Message::parse(record.content));
  } catch (const std::exception& e) {
    logger()->error("Worker {} parse error for {}: {}", id, record.id, e.what());
    m.error("parse");
    mark_failed(id, m, record.id, std::string("Parse error: ") + e.what());
    return Attempt::ParseFailed;
  }
  // The overrides act on this copy only, afresh at every attempt; the stored text stays.
  if (overrides) apply_msh_overrides(message->header(), *overrides);

  batch.begin(sinks.size());
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->add_to(batch, i, *message);
    } catch (...) {
      batch.complete(i, std::current_exception());
    }
  }
  auto outcomes = batch.finish();

  for (std::size_t i = 0; i < sinks.size(); ++i) {
    std::string_view type = sinks[i]->type();
    metrics::sink_deliveries_total().with(type, outcomes[i].error ? "failure" : "success").inc();
    metrics::sink_delivery_duration_seconds().with(type).observe_duration(outcomes[i].elapsed);
    if (record.attempts > 0) metrics::sink_retries_total().with(type).inc();
  }

  // The lowest failing position names the failure; the others' errors are dropped.
  auto failed = std::find_if(outcomes.begin(), outcomes.end(),
                             [](const DeliveryOutcome& o) { return o.error != nullptr; });
  if (failed != outcomes.end()) {
    std::string error =
        "Sink " + std::to_string(failed - outcomes.begin()) + " failed: " + describe(failed->error);
    logger()->warn("Worker {} failed message {}: {}", id, record.id, error);
    m.error("delivery");
    mark_failed(id, m, record.id, error);
    return Attempt::DeliveryFailed;
  }
  return mark_complete(id, m, record.id) ? Attempt::Completed : Attempt::Unmarked;
}

bool WorkerPool::Impl::mark_complete(unsigned id, const WorkerMetrics& m,
                                     const std::string& message_id) {
  bool applied = false;
  record_outcome(id, m, message_id, "complete", [&] {
    applied = queue->mark_complete(message_id);
    if (applied) logger()->info("Worker {} completed message {}", id, message_id);
  });
  return applied;
}

void WorkerPool::Impl::mark_failed(unsigned id, const WorkerMetrics& m,
                                   const std::string& message_id, const std::string& error) {
  record_outcome(id, m, message_id, "failed", [&] { queue->mark_failed(message_id, error); });
}

// A mark that cannot be written would leave the record Processing for good, so it is logged
// and tried again, with growing pauses, until it succeeds or the record is gone. Once the pool
// is stopping, one further try is made and then the record is left as it is.
template <class Mark>
bool WorkerPool::Impl::record_outcome(unsigned id, const WorkerMetrics& m,
                                      const std::string& message_id, std::string_view outcome,
                                      Mark mark) {
  auto pause = std::chrono::milliseconds(kFirstMarkRetry);
  bool tried_while_stopping = false;
  for (;;) {
    try {
      mark();
      return true;
    } catch (const std::exception& e) {
      logger()->error("Worker {} failed to mark {} {}: {}", id, message_id, outcome, e.what());
      m.error("mark");
      if (is_not_found(e, message_id)) return false;
      if (tried_while_stopping) {
        logger()->error(
            "Worker {} gave up marking {} {} while stopping; the record stays Processing", id,
            message_id, outcome);
        return false;
      }
    }
    tried_while_stopping = stop.wait_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLastMarkRetry);
  }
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
  logger()->info("Starting {} workers", s.count);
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
          logger()->error("Worker {} stopped: {}", id, e.what());
        }
        if (--s.running == 0) s.stopped.set_value();
      });
    }
  }
  s.forward = shutdown.on_fire([&s] { s.stop_sender.fire(); });
  return done;
}

}  // namespace pelorin::worker
