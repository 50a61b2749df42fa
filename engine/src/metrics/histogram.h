#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/family.h"

namespace pelorin::metrics {

// Counts observations into buckets with fixed upper bounds plus an implicit "+Inf" bucket,
// and keeps their sum. observe() is lock-free; it may run on any thread.
class Histogram {
 public:
  struct Options {
    // Upper bounds, finite and strictly increasing (checked by the family that owns them).
    std::vector<double> buckets;
  };
  static constexpr MetricType kType = MetricType::Histogram;

  // `options` must outlive the histogram (the owning family keeps them).
  explicit Histogram(const Options& options);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // A value goes into the first bucket whose bound is >= the value; above the last bound
  // (and NaN) it counts only in "+Inf".
  void observe(double value) noexcept;
  // A span of time, in seconds: whole seconds plus the nanoseconds / 1e9.
  void observe_duration(std::chrono::nanoseconds duration) noexcept;

  HistogramValue get() const;
  SampleValue sample() const { return get(); }

  // Throws pelorin::Error unless every bound is finite and larger than the one before.
  static void check_options(const Options& options);

 private:
  const std::vector<double>& bounds_;
  // Per-bucket (not cumulative) counts; the last slot is the "+Inf" overflow. The total count
  // is their sum, so a gathered "+Inf" bucket always equals _count.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

}  // namespace pelorin::metrics
