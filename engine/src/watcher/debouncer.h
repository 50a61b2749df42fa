#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "watcher/change_batch.h"

namespace pelorin::watcher {

// Collects raw change notifications and hands them out as batches once they have been quiet
// for one period. Each path is debounced on its own, so a file that keeps changing does not
// hold back the others. Platform independent; the backends drive it with their own clock.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(std::chrono::milliseconds period) : period_(period) {}

  void add(const std::filesystem::path& path, Clock::time_point now);
  // Changes were lost; the next batch tells the receiver to look at everything again.
  void add_rescan(Clock::time_point now);

  // When the earliest waiting change becomes due; none when nothing waits.
  std::optional<Clock::time_point> next_due() const;
  // The changes that are due at `now`, or none. Changes not yet due keep waiting.
  std::optional<ChangeBatch> take_due(Clock::time_point now);

 private:
  struct Pending {
    std::filesystem::path path;
    Clock::time_point last_change;
  };

  std::chrono::milliseconds period_;
  std::vector<Pending> pending_;                        // in the order first seen
  std::unordered_map<std::string, std::size_t> index_;  // native path -> position in pending_
  std::optional<Clock::time_point> rescan_;
};

}  // namespace pelorin::watcher
