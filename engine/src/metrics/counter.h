/*
 * Holds a count in one relaxed atomic, so increments from many threads never lose a bump but
 * impose no ordering on other memory. Like std::atomic's unsigned fetch_add, it wraps modulo 2^64.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/family.h"

namespace pelorin::metrics {

// A monotonically growing unsigned 64-bit count; safe to bump from any thread.
class Counter {
 public:
  struct Options {};
  static constexpr MetricType kType = MetricType::Counter;

  Counter() = default;
  // Options is empty; this constructor exists so a generic family can build any cell from its
  // Options.
  explicit Counter(const Options&) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void inc_by(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

  SampleValue sample() const { return get(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace pelorin::metrics
