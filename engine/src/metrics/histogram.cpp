/*
 * observe places each value by a linear scan over the bounds, then bumps that bucket's own count
 * and the sum with relaxed atomics. get turns those per-bucket counts into cumulative ones as it
 * reads them.
 */
#include "metrics/histogram.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "common/error.h"

namespace pelorin::metrics {

Histogram::Histogram(const Options& options)
    : bounds_(options.buckets),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(options.buckets.size() + 1)) {}

void Histogram::observe(double value) noexcept {
  std::size_t i = 0;
  while (i < bounds_.size() && !(value <= bounds_[i])) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::observe_duration(std::chrono::nanoseconds duration) noexcept {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - whole;
  // The whole seconds and the fraction are converted separately, which keeps the nanoseconds exact
  // for long spans.
  observe(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9);
}

HistogramValue Histogram::get() const {
  HistogramValue value;
  value.buckets.reserve(bounds_.size());
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    value.buckets.emplace_back(bounds_[i], cumulative);
  }
  // These are separate relaxed loads, so a get running alongside observe may see count and sum
  // from slightly different moments.
  value.count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  value.sum = sum_.load(std::memory_order_relaxed);
  return value;
}

void Histogram::check_options(const Options& options) {
  const std::vector<double>& buckets = options.buckets;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (!std::isfinite(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      throw Error("Histogram buckets must be finite and strictly increasing");
    }
  }
}

}  // namespace pelorin::metrics
