#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/refusal_log.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalLog::Clock;

struct Written {
  std::string remote_addr;
  std::size_t bound;
  std::uint64_t count;
  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& line) {
  return out << line.remote_addr << " bound=" << line.bound << " count=" << line.count;
}

// A refusal log on a clock of the test's own.
struct Log {
  explicit Log(std::size_t max_addresses = 1024)
      : log(
            [this](const RefusalLog::Line& line) {
              lines.push_back({line.remote_addr, line.bound, line.count});
            },
            1s, max_addresses) {}

  void refused(const std::string& address, int port, Clock::duration at, std::size_t bound = 7) {
    log.refused(address, address + ":" + std::to_string(port), bound, start + at);
  }
  void flush(Clock::duration at) { log.flush(start + at); }

  std::vector<Written> lines;
  RefusalLog log;
  const Clock::time_point start = Clock::now();
};

TEST(RefusalLog, WritesAtMostOneLinePerAddressAndIntervalWithTheCountSinceTheLast) {
  Log log;
  log.refused("10.0.0.1", 1, 0ms);
  EXPECT_EQ(log.lines, (std::vector<Written>{{"10.0.0.1:1", 7, 1}}));

  // Within the interval: counted, not written; another address has an interval of its own.
  for (int port = 2; port <= 500; ++port) log.refused("10.0.0.1", port, 999ms, 8);
  log.refused("10.0.0.2", 1, 500ms);
  log.flush(999ms);
  EXPECT_EQ(log.lines.size(), 2u);

  // Once the interval has passed, the next refusal writes the count, itself included...
  log.refused("10.0.0.1", 501, 1000ms);
  EXPECT_EQ(log.lines.back(), (Written{"10.0.0.1:501", 7, 500}));

  // ... or the flush writes what has waited, with the latest refusal's peer and bound.
  log.refused("10.0.0.1", 502, 1100ms, 9);
  log.refused("10.0.0.1", 503, 1200ms, 8);
  log.flush(1999ms);
  EXPECT_EQ(log.lines.size(), 3u);
  log.flush(2000ms);
  EXPECT_EQ(log.lines.back(), (Written{"10.0.0.1:503", 8, 2}));
  log.flush(10s);
  EXPECT_EQ(log.lines.size(), 4u);

  // Every refusal is in exactly one line.
  std::uint64_t total = 0;
  for (const auto& line : log.lines) total += line.count;
  EXPECT_EQ(total, 503u + 1u);
}

TEST(RefusalLog, RemembersABoundedNumberOfAddresses) {
  Log log(2);
  log.refused("10.0.0.1", 1, 0ms);
  log.refused("10.0.0.2", 1, 0ms);
  // Beyond two addresses, the rest count together.
  for (int i = 3; i < 1000; ++i) log.refused("10.0.0." + std::to_string(i), 1, 100ms);
  EXPECT_EQ(log.log.addresses(), 2u);
  const std::vector<Written> first = {
      {"10.0.0.1:1", 7, 1}, {"10.0.0.2:1", 7, 1}, {"10.0.0.3:1", 7, 1}};
  EXPECT_EQ(log.lines, first);
  log.flush(1100ms);
  EXPECT_EQ(log.lines.back(), (Written{"10.0.0.999:1", 7, 996}));

  // Addresses quiet for an interval are forgotten; their next refusal is written at once.
  log.flush(1100ms);
  EXPECT_EQ(log.log.addresses(), 0u);
  log.refused("10.0.0.1", 2, 1200ms);
  EXPECT_EQ(log.lines.back(), (Written{"10.0.0.1:2", 7, 1}));
  EXPECT_EQ(log.log.addresses(), 1u);
}

}  // namespace
}  // namespace pelorin::server
