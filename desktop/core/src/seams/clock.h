#pragma once

#include <chrono>

namespace pelorin::desktop {

// Time for the shell's waits (the start-up delay, health-probe intervals), so tests run them
// without real sleeping. sleep_for blocks the calling task's thread.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock.
class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace pelorin::desktop
