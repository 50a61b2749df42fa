/*
 * Implements a one-shot shutdown channel. A sender, its signals and their subscriptions share one
 * ShutdownState through shared_ptr, which lives as long as any of them does. fire runs the
 * registered callbacks once each, in registration order and outside the lock. A subscription's
 * reset either removes its callback or waits for it to finish running. Destroying a sender, or
 * move-assigning onto it, fires its channel.
 */
#include "common/shutdown.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin {
namespace detail {

struct ShutdownState {
  std::mutex mutex;
  std::condition_variable fired_cv;
  bool fired = false;
  // Ids start at 1, because 0 in running_id and in a subscription means none.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by fire(), so that unsubscribing can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id firing_thread;
  std::condition_variable running_cv;

  void fire() {
    std::unique_lock lock(mutex);
    if (fired) return;
    fired = true;
    firing_thread = std::this_thread::get_id();
    fired_cv.notify_all();
    while (!callbacks.empty()) {
      // Each callback is taken out of the map before it runs unlocked, so it may call on_fire or
      // reset without deadlock. A reset made while it runs finds nothing to erase and waits on
      // running_id instead.
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_id = 0;
      running_cv.notify_all();
    }
  }
};

}  // namespace detail

ShutdownSubscription::ShutdownSubscription(std::shared_ptr<detail::ShutdownState> state,
                                           std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

ShutdownSubscription::ShutdownSubscription(ShutdownSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ShutdownSubscription& ShutdownSubscription::operator=(ShutdownSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ShutdownSubscription::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->callbacks.erase(id_);
  // A callback may unsubscribe itself; only other threads wait for it to finish.
  if (state_->firing_thread != std::this_thread::get_id()) {
    // On the firing thread the wait is skipped, because the callback being waited for is on this
    // same stack and would never finish.
    state_->running_cv.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

void ShutdownSignal::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->fired_cv.wait(lock, [&] { return state_->fired; });
}

bool ShutdownSignal::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->fired_cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

ShutdownSubscription ShutdownSignal::on_fire(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  // Once the signal has fired, no callback is taken from the map any more, so this one runs at
  // once and the returned empty subscription removes nothing.
  if (state_->fired) {
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return ShutdownSubscription(state_, id);
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // The channel being replaced fires first, just as it would if its sender were destroyed.
    fire();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  fire();
}

void ShutdownSender::fire() {
  // A moved-from sender has no state and fires nothing.
  if (state_) state_->fire();
}

}  // namespace pelorin
