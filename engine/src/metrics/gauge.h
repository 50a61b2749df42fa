#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/family.h"

namespace pelorin::metrics {

// A signed 64-bit value that goes up and down; safe to change from any thread.
class Gauge {
 public:
  struct Options {};
  static constexpr MetricType kType = MetricType::Gauge;

  Gauge() = default;
  explicit Gauge(const Options&) {}
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { sub(1); }
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

  SampleValue sample() const { return get(); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counts something that is "in progress" for exactly as long as this object lives
// (a connection, a busy worker): +1 now, -1 on destruction, also when an exception unwinds.
class GaugeScope {
 public:
  explicit GaugeScope(Gauge& gauge) noexcept : gauge_(gauge) { gauge_.inc(); }
  ~GaugeScope() { gauge_.dec(); }
  GaugeScope(const GaugeScope&) = delete;
  GaugeScope& operator=(const GaugeScope&) = delete;

 private:
  Gauge& gauge_;
};

}  // namespace pelorin::metrics
