/*
 * Runs one engine from start to stop on a dedicated thread and publishes its progress to other
 * threads. Engine::Impl keeps the state under a mutex with a condition variable. run() drives an
 * EngineAssembly through its start, the wait for a stop and its take-down, then enters Stopped.
 * Each transition wakes waiters such as wait_started() and wait_stopped() and calls the observer
 * outside the lock. Service failures reported by the assembly are held while the run is starting
 * and fail the start; after Ready, the first one is passed to on_failure.
 */
#include "service/engine.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/shutdown.h"
#include "config/config.h"
#include "service/engine_assembly.h"
#include "service/memory_policy.h"

namespace pelorin::service {

struct Engine::Impl {
  Impl(const config::Config& config, EngineObserver observer)
      : config(config), observer(std::move(observer)) {}

  const config::Config config;
  const EngineObserver observer;
  ShutdownSender stop;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  EngineState state = EngineState::Starting;
  EngineState start_outcome = EngineState::Starting;  // set once, when the start has ended
  std::string start_failure;
  std::string api_address;  // set before Ready
  // A service that failed while the run was still starting fails the start.
  std::optional<std::string> early_failure;
  bool failure_reported = false;

  // A separate mutex lets the destructor and wait_stopped join the thread without holding the
  // state mutex, which the run thread needs to reach Stopped; only the first of them to get here
  // joins.
  std::mutex join_mutex;
  std::thread thread;

  void run();
  void enter(EngineState next);
  // After the start steps: Ready, or Failed when a started service has failed meanwhile.
  bool become_ready();
  void service_failed(const std::string& failure);
  template <class Fn, class... Args>
  void notify(const Fn& fn, const Args&... args);
};

template <class Fn, class... Args>
void Engine::Impl::notify(const Fn& fn, const Args&... args) {
  // Observer exceptions are logged and swallowed so none escapes the run thread, where an uncaught
  // exception would terminate the process.
  if (!fn) return;
  try {
    fn(args...);
  } catch (const std::exception& e) {
    log::logger(log::Target::Host)
        .error(log::with_fields("Engine observer failed", {{"error", e.what()}}));
  }
}

void Engine::Impl::enter(EngineState next) {
  {
    std::lock_guard lock(mutex);
    state = next;
    // Only the first state after Starting becomes the start outcome; later changes leave it as it
    // is, so wait_started keeps its answer.
    if (start_outcome == EngineState::Starting) start_outcome = next;
  }
  // Waiters are woken and the observer is called after the lock is released, so an observer that
  // calls state() does not deadlock on the non-recursive mutex.
  changed.notify_all();
  notify(observer.on_state, next);
}

bool Engine::Impl::become_ready() {
  std::string failure;
  {
    std::lock_guard lock(mutex);
    // The check uses the same lock as service_failed, so a failure either lands in early_failure
    // before this point or sees Ready afterwards and goes to on_failure; none is lost.
    if (!early_failure) {
      state = EngineState::Ready;
    } else {
      failure = *early_failure;
      start_failure = failure;
      state = EngineState::Failed;
    }
    start_outcome = state;
  }
  changed.notify_all();
  if (!failure.empty()) {
    notify(observer.on_state, EngineState::Failed);
    return false;
  }
  log::logger(log::Target::Host).info("✅ Embedded Pelorin is ready and processing messages");
  notify(observer.on_state, EngineState::Ready);
  return true;
}

void Engine::Impl::service_failed(const std::string& failure) {
  {
    std::lock_guard lock(mutex);
    // While starting, only the first failure is kept, and become_ready turns it into the start
    // failure.
    if (state == EngineState::Starting) {
      if (!early_failure) early_failure = failure;
      return;
    }
    // After Ready only the first failure is passed on; failures in any other state are dropped.
    if (state != EngineState::Ready || failure_reported) return;
    failure_reported = true;
  }
  notify(observer.on_failure, failure);
}

void Engine::Impl::run() {
  notify(observer.on_state, EngineState::Starting);
  // The signal is taken before the start so that a stop requested at any moment is seen by the
  // assembly's checks and by the wait below.
  const auto cancel = stop.signal();
  bool ready = false;
  {
    EngineAssembly assembly(config,
                            [this](const std::string& failure) { service_failed(failure); });
    try {
      if (assembly.start(cancel)) {
        {
          std::lock_guard lock(mutex);
          api_address = assembly.api_address();
        }
        ready = become_ready();
      }
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex);
        start_failure = e.what();
      }
      // A start that throws goes to Failed here. A start cancelled by a stop returns false and
      // falls through to Stopping, which then becomes the start outcome.
      enter(EngineState::Failed);
    }
    // Only a ready run waits for a stop request; a failed or cancelled start is taken down at
    // once.
    if (ready) cancel.wait();
    enter(EngineState::Stopping);
    assembly.stop(ready);
  }
  if (ready) log::logger(log::Target::Host).info("👋 Embedded Pelorin shutdown complete");
  enter(EngineState::Stopped);
}

Engine::Engine(const config::Config& config, EngineObserver observer)
    : impl_(std::make_unique<Impl>(config, std::move(observer))) {
  give_large_blocks_back_when_freed();
  // The thread holds a raw Impl pointer; the destructor joins the thread before impl_ is freed, so
  // the pointer outlives the run.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Engine::~Engine() {
  // Firing the stop first means the join does not wait on a ready run that is idle until it is
  // told to stop.
  request_stop();
  std::lock_guard lock(impl_->join_mutex);
  if (impl_->thread.joinable()) impl_->thread.join();
}

EngineState Engine::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

EngineState Engine::wait_started(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The wait is on start_outcome rather than state, so a run already past Ready still answers
  // Ready; on timeout the answer is Starting.
  impl_->changed.wait_for(lock, timeout,
                          [&] { return impl_->start_outcome != EngineState::Starting; });
  return impl_->start_outcome;
}

std::string Engine::start_failure() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->start_failure;
}

std::string Engine::api_address() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->api_address;
}

void Engine::request_stop() {
  impl_->stop.fire();
}

bool Engine::wait_stopped(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->state == EngineState::Stopped; })) {
      return false;
    }
  }
  // Stopped is the run's last step: its thread ends right after.
  std::lock_guard lock(impl_->join_mutex);
  if (impl_->thread.joinable()) impl_->thread.join();
  return true;
}

}  // namespace pelorin::service
