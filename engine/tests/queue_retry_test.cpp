/*
 * Checks the retry backoff: the built-in policy's delay in seconds for each attempt must fall in a
 * fixed set, and a configured policy without jitter must give exact values.
 */
#include <gtest/gtest.h>

#include <set>

#include "queue/retry.h"

namespace pelorin::queue {
namespace {

TEST(RetryPolicyTest, BuiltInDelaysStayInTheirRanges) {
  struct Case {
    std::uint32_t attempt;
    std::set<std::int64_t> allowed;
  };
  // Attempts from 5 up to UINT32_MAX share one capped range, so even the largest attempt count
  // must stay within it.
  for (const auto& c : std::vector<Case>{{0, {1}},
                                         {1, {1}},
                                         {2, {1, 2}},
                                         {3, {3, 4}},
                                         {4, {7, 8}},
                                         {5, {13, 14, 15, 16}},
                                         {9, {13, 14, 15, 16}},
                                         {UINT32_MAX, {13, 14, 15, 16}}}) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(calculate_next_retry(c.attempt).count());
    for (auto s : seen) EXPECT_TRUE(c.allowed.count(s)) << "attempt " << c.attempt << " gave " << s;
    // Only ranges of at least three values can show three distinct delays, so the spread is
    // checked from attempt 5 on.
    if (c.attempt >= 5) {
      EXPECT_GE(seen.size(), 3u) << "jitter spreads attempt " << c.attempt;
    }
  }
}

TEST(RetryPolicyTest, WithoutJitterTheDelayIsExact) {
  RetryConfig config;
  config.jitter = 0.0;
  config.base_delay = std::chrono::seconds(3);
  config.max_delay = std::chrono::seconds(100);
  config.multiplier = 3.0;
  EXPECT_EQ(calculate_next_retry_with_config(0, config).count(), 1);  // 3 / 3, at least 1
  EXPECT_EQ(calculate_next_retry_with_config(1, config).count(), 3);
  // The delay is base times multiplier to the power attempt minus one: 3 × 3 × 3 = 27 here, and
  // attempt 5 gives 243, capped to 100.
  EXPECT_EQ(calculate_next_retry_with_config(3, config).count(), 27);
  EXPECT_EQ(calculate_next_retry_with_config(5, config).count(), 100);
  // Only whole seconds of the base count.
  config.base_delay = std::chrono::milliseconds(2500);
  config.multiplier = 1.0;
  EXPECT_EQ(calculate_next_retry_with_config(4, config).count(), 2);
}

}  // namespace
}  // namespace pelorin::queue
