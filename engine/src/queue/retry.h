#pragma once

#include <chrono>
#include <cstdint>

namespace pelorin::queue {

// Exponential backoff with jitter between delivery attempts.
struct RetryConfig {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(15);
  double multiplier = 2.0;
  double jitter = 0.1;
};

// The delay before the next attempt after `attempt` failures, with the built-in RetryConfig:
// 1 s after the first failure, then about 2, 4, 8 s, then 13 to 16 s.
std::chrono::seconds calculate_next_retry(std::uint32_t attempt);

// min(base * multiplier^(attempt-1), max) in whole seconds of base and max, times a factor
// drawn uniformly from [1 - jitter, 1 + jitter], at least 1 s, truncated to whole seconds.
std::chrono::seconds calculate_next_retry_with_config(std::uint32_t attempt,
                                                      const RetryConfig& config);

}  // namespace pelorin::queue
