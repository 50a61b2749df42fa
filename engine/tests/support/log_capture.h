#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelorin::testing {

// Collects every log line written while it lives (at all levels from `level` up).
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains every one of `parts`.
  bool contains(std::initializer_list<std::string> parts) const;
  // Waits until some line contains every one of `parts`, or the deadline passes.
  bool wait_for(std::initializer_list<std::string> parts,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace pelorin::testing
