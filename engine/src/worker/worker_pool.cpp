#include "worker/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "config/sections.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "worker/delivery_batch.h"
#include "worker/msh_overrides.h"

namespace pelorin::worker {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleWait = 100ms;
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
  void handle(unsigned id, DeliveryBatch& batch, const queue::QueuedMessage& record);
  void mark_failed(unsigned id, const std::string& message_id, const std::string& error);
  void mark_complete(unsigned id, const std::string& message_id);
  template <class Mark>
  void record_outcome(unsigned id, const std::string& message_id, std::string_view outcome,
                      Mark mark);
};

void WorkerPool::Impl::run_worker(unsigned id) {
  logger()->debug("Worker {} started", id);
  DeliveryBatch batch;  // this worker's connections, kept from one message to the next
  while (!stop.fired()) {
    std::optional<queue::QueuedMessage> record;
    try {
      record = queue->dequeue();
    } catch (const std::exception& e) {
      logger()->error("Worker {} dequeue error: {}", id, e.what());
      stop.wait_for(kDequeueErrorPause);
      continue;
    }
    if (!record) {
      queue->wait_for_work(kIdleWait, stop);
      continue;
    }
    try {
      handle(id, batch, *record);
    } catch (const std::exception& e) {
      // Nothing of the attempt may strand the record in Processing.
      logger()->error("Worker {} failed message {}: {}", id, record->id, e.what());
      mark_failed(id, record->id, e.what());
    }
  }
}

void WorkerPool::Impl::handle(unsigned id, DeliveryBatch& batch,
                              const queue::QueuedMessage& record) {
  logger()->debug("Worker {} processing message {}", id, record.id);
  std::optional<parser::Message> message;
  try {
    message.emplace(parser::Message::parse(record.content));
  } catch (const std::exception& e) {
    logger()->error("Worker {} parse error for {}: {}", id, record.id, e.what());
    mark_failed(id, record.id, std::string("Parse error: ") + e.what());
    return;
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

  // The lowest failing position names the failure; the others' errors are dropped.
  auto failed = std::find_if(outcomes.begin(), outcomes.end(),
                             [](const DeliveryOutcome& o) { return o.error != nullptr; });
  if (failed != outcomes.end()) {
    std::string error = "Sink " + std::to_string(failed - outcomes.begin()) +
                        " failed: " + describe(failed->error);
    logger()->warn("Worker {} failed message {}: {}", id, record.id, error);
    mark_failed(id, record.id, error);
    return;
  }
  mark_complete(id, record.id);
}

void WorkerPool::Impl::mark_complete(unsigned id, const std::string& message_id) {
  record_outcome(id, message_id, "complete", [&] {
    if (queue->mark_complete(message_id)) {
      logger()->info("Worker {} completed message {}", id, message_id);
    }
  });
}

void WorkerPool::Impl::mark_failed(unsigned id, const std::string& message_id,
                                   const std::string& error) {
  record_outcome(id, message_id, "failed", [&] { queue->mark_failed(message_id, error); });
}

// A mark that cannot be written would leave the record Processing for good, so it is logged
// and tried again, with growing pauses, until it succeeds or the record is gone. Once the pool
// is stopping, one further try is made and then the record is left as it is.
template <class Mark>
void WorkerPool::Impl::record_outcome(unsigned id, const std::string& message_id,
                                      std::string_view outcome, Mark mark) {
  auto pause = std::chrono::milliseconds(kFirstMarkRetry);
  bool tried_while_stopping = false;
  for (;;) {
    try {
      mark();
      return;
    } catch (const std::exception& e) {
      logger()->error("Worker {} failed to mark {} {}: {}", id, message_id, outcome, e.what());
      if (is_not_found(e, message_id)) return;
      if (tried_while_stopping) {
        logger()->error("Worker {} gave up marking {} {}; it stays Processing until reset", id,
                        message_id, outcome);
        return;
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
