/*
 * Implements the slot's two locks. state_mutex_ guards the stored and starting flags and the
 * cached REST address, and each query holds it only briefly. SlotMutex guards the host for as long
 * as an Access lives. Storing publishes the host once and wakes the waiters on stored_cv_;
 * set_starting wakes them too, so a wait bounded by the starting flag can end early.
 */
#include "engine_slot/engine_slot.h"

#include "engine_address/engine_address.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {

void SlotMutex::lock() {
  std::unique_lock guard(mutex_);
  // The predicate wait survives spurious wakeups, and held_ is claimed under mutex_, so two
  // waiters woken together cannot both take the lock.
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool SlotMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void SlotMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  // Notifying after mutex_ is released keeps the woken waiter from blocking again at once; one
  // waiter is enough, since only one can hold the lock.
  released_.notify_one();
}

EngineSlot::EngineSlot() = default;
EngineSlot::~EngineSlot() = default;

void EngineSlot::store(std::unique_ptr<Host> host, const std::string& service_api_url) {
  {
    std::lock_guard lock(state_mutex_);
    // A later store is ignored, and the host it was given is destroyed when the call returns.
    if (stored_) return;
    if (host && host->engine_config().api.enabled) {
      const auto& api = host->engine_config().api;
      api_url_ = desktop::api_url(listening_host(api.host, host->api_address()), api.port);
    } else if (!host && !service_api_url.empty()) {
      api_url_ = service_api_url;
    }
    host_ = std::move(host);
    stored_ = true;
    // Storing ends the starting phase, which also releases wait_stored_while_starting.
    starting_ = false;
  }
  stored_cv_.notify_all();
}

bool EngineSlot::stored() const {
  std::lock_guard lock(state_mutex_);
  return stored_;
}

bool EngineSlot::wait_stored(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  return stored_cv_.wait_for(lock, timeout, [this] { return stored_; });
}

bool EngineSlot::wait_stored_while_starting(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  // This wait ends early when starting_ turns false without a store; the result still reports only
  // stored_.
  stored_cv_.wait_for(lock, timeout, [this] { return stored_ || !starting_; });
  return stored_;
}

bool EngineSlot::empty() const {
  std::lock_guard lock(state_mutex_);
  return host_ == nullptr;
}

EngineSlot::Access EngineSlot::lock() {
  std::unique_lock lock(host_mutex_);
  return Access(std::move(lock), host_.get());
}

EngineSlot::Access EngineSlot::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(host_mutex_, timeout);
  // On timeout the Access tests false, as an empty slot does; owns_lock tells the two cases apart.
  Host* host = lock.owns_lock() ? host_.get() : nullptr;
  return Access(std::move(lock), host);
}

void EngineSlot::set_starting(bool starting) {
  {
    std::lock_guard lock(state_mutex_);
    starting_ = starting;
  }
  stored_cv_.notify_all();
}

bool EngineSlot::starting() const {
  std::lock_guard lock(state_mutex_);
  return starting_;
}

std::string EngineSlot::api_url() const {
  std::lock_guard lock(state_mutex_);
  return api_url_;
}

}  // namespace pelorin::desktop
