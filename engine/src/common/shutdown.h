#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace pelorin {

namespace detail {
struct ShutdownState;
}

// A registration made with ShutdownSignal::on_fire; destroying it (or calling reset())
// removes the callback. Destruction waits for a callback that is running at that moment.
class ShutdownSubscription {
 public:
  ShutdownSubscription() = default;
  ShutdownSubscription(std::shared_ptr<detail::ShutdownState> state, std::uint64_t id);
  ShutdownSubscription(ShutdownSubscription&& other) noexcept;
  ShutdownSubscription& operator=(ShutdownSubscription&& other) noexcept;
  ShutdownSubscription(const ShutdownSubscription&) = delete;
  ShutdownSubscription& operator=(const ShutdownSubscription&) = delete;
  ~ShutdownSubscription() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t id_ = 0;
};

// The receiving end of a one-shot shutdown channel. It fires once, when the sender
// fires it or when the sender is destroyed. Copies observe the same channel.
class ShutdownSignal {
 public:
  bool fired() const;
  void wait() const;
  // True when the signal fired within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // Runs `callback` once when the signal fires, on the firing thread; at once, on this
  // thread, if it already has. Keep the subscription alive as long as the callback may run.
  [[nodiscard]] ShutdownSubscription on_fire(std::function<void()> callback) const;

 private:
  friend class ShutdownSender;
  explicit ShutdownSignal(std::shared_ptr<detail::ShutdownState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

// The sending end. Move-only; destroying a sender that was not moved from fires the signal.
class ShutdownSender {
 public:
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  void fire();
  ShutdownSignal signal() const { return ShutdownSignal(state_); }

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

}  // namespace pelorin
