/*
 * Computes the wait before the next delivery attempt. Growth is exponential from the base delay
 * and capped at the maximum, then scaled by a random factor around 1. The result is kept between
 * one second and kLongestDelaySeconds.
 */
#include "queue/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace pelorin::queue {
namespace {

// Far enough for any setting, near enough that `now + delay` cannot overflow the clock.
constexpr double kLongestDelaySeconds = 4294967295.0;

double uniform(double low, double high) {
  // One generator per thread, seeded once from random_device, so concurrent callers share no state
  // and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The closed range [low, high].
  std::uniform_real_distribution<double> distribution(
      low, std::nextafter(high, std::numeric_limits<double>::infinity()));
  return distribution(generator);
}

}  // namespace

std::chrono::seconds calculate_next_retry(std::uint32_t attempt) {
  return calculate_next_retry_with_config(attempt, RetryConfig{});
}

std::chrono::seconds calculate_next_retry_with_config(std::uint32_t attempt,
                                                      const RetryConfig& config) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Widening to int64 before subtracting keeps attempt 0 from wrapping: it gives exponent -1, so
  // half the base delay.
  double growth = std::pow(config.multiplier, static_cast<double>(std::int64_t{attempt} - 1));
  double base = static_cast<double>(duration_cast<seconds>(config.base_delay).count());
  double cap = static_cast<double>(duration_cast<seconds>(config.max_delay).count());
  // With the defaults, attempt 4 gives 1 * 2^3 = 8 s, under the 15 s cap; jitter then spreads it
  // over 7.2 to 8.8 s, truncated to 7 or 8.
  double delay = std::min(base * growth, cap);
  double factor = config.jitter > 0.0 ? 1.0 + uniform(-config.jitter, config.jitter) : 1.0;
  double result = std::max(delay * factor, 1.0);
  if (!(result < kLongestDelaySeconds)) result = kLongestDelaySeconds;  // also catches NaN
  return seconds(static_cast<std::int64_t>(result));
}

}  // namespace pelorin::queue
