#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin::service {
class EmbeddedPelorinService;
}

namespace pelorin::desktop {

// A lock that can be waited for with a time limit, built on a plain mutex and condition (the
// operating system's timed lock call is invisible to the thread sanitizer). Meets the
// standard's TimedLockable needs of std::unique_lock.
class SlotMutex {
 public:
  void lock();
  bool try_lock();
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock guard(mutex_);
    if (!released_.wait_for(guard, timeout, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// The managed state through which commands reach the embedded engine host: stored exactly
// once by the start-up task, holding the host after a successful embedded start and empty in
// every other case. One lock guards the host; whoever holds it (configuration read, database
// reset, shutdown) has the host to itself for the whole operation.
class EngineSlot {
 public:
  using Host = service::EmbeddedPelorinService;

  EngineSlot();
  ~EngineSlot();

  // Only the first call counts; `host` may be null (empty slot). Without a host,
  // `service_api_url` is the background service's REST address.
  void store(std::unique_ptr<Host> host, const std::string& service_api_url = {});
  bool stored() const;
  // Waits until stored, at most `timeout`; true when stored.
  bool wait_stored(std::chrono::milliseconds timeout) const;
  // Waits (at most `timeout`) only while the start-up task is starting a host; true when
  // stored.
  bool wait_stored_while_starting(std::chrono::milliseconds timeout) const;

  // The host under the slot's lock, or no host (nullptr) when the slot is empty. Never call
  // before stored().
  class Access {
   public:
    Host* host() const { return host_; }
    Host* operator->() const { return host_; }
    explicit operator bool() const { return host_ != nullptr; }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    friend class EngineSlot;
    Access(std::unique_lock<SlotMutex> lock, Host* host) : lock_(std::move(lock)), host_(host) {}
    std::unique_lock<SlotMutex> lock_;
    Host* host_;
  };
  Access lock();
  // Gives up after `timeout` (owns_lock() false then, host() null).
  Access try_lock_for(std::chrono::milliseconds timeout);
  bool empty() const;

  // While the start-up task holds a host it has not stored yet (creating or starting it), so
  // a shutdown waits for it instead of ending the process under a running engine.
  void set_starting(bool starting);
  bool starting() const;

  // The engine's REST address for the page as a literal (the embedded engine's, else the
  // background service's): "http://host:port" with a wildcard host replaced by the loopback
  // address and a host name by the loopback address the engine bound for it; empty when no
  // engine runs. Answers without waiting for the lock.
  std::string api_url() const;

 private:
  mutable std::mutex state_mutex_;
  mutable std::condition_variable stored_cv_;
  bool stored_ = false;
  bool starting_ = false;
  std::string api_url_;
  std::unique_ptr<Host> host_;
  SlotMutex host_mutex_;
};

}  // namespace pelorin::desktop
