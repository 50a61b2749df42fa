#pragma once
// Turns received chunks into the progress reports of an update download.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin::desktop {

struct ProgressReport {
  std::uint64_t downloaded = 0;
  std::uint8_t percentage = 0;
  std::uint64_t total = 0;
};

// One per download. With a known total a report is due once the percentage has risen five
// points since the last report, and always at 100; without one every chunk prints the sum.
class DownloadProgress {
 public:
  struct Output {
    std::function<void(const std::string& line)> print;
    std::function<void(const ProgressReport& report)> report;  // the page's event
  };
  explicit DownloadProgress(Output output);

  void on_chunk(std::uint64_t chunk, std::optional<std::uint64_t> total);

  // downloaded / total as a whole percentage, clamped to 0..255 (a zero total, NaN or a huge
  // quotient never reaches the narrowing cast).
  static std::uint8_t percentage_of(std::uint64_t downloaded, std::uint64_t total);

 private:
  Output output_;
  std::mutex downloaded_mutex_;
  std::uint64_t downloaded_ = 0;
  std::mutex reported_mutex_;
  std::uint8_t last_reported_ = 0;
};

}  // namespace pelorin::desktop
