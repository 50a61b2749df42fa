/*
 * Adds chunk sizes into a running total and throttles reports to steps of at least five percent;
 * the total and the last reported percentage each have their own mutex.
 */
#include "updates/download_progress.h"

#include <cmath>

namespace pelorin::desktop {

DownloadProgress::DownloadProgress(Output output) : output_(std::move(output)) {}

std::uint8_t DownloadProgress::percentage_of(std::uint64_t downloaded, std::uint64_t total) {
  // A zero total gives NaN (0/0) or infinity; NaN maps to 0 and infinity to 255. For 3 of 4 bytes,
  // 75.0 becomes 75.
  const double value = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(value);
}

void DownloadProgress::on_chunk(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  std::uint64_t downloaded;
  {
    std::lock_guard lock(downloaded_mutex_);
    downloaded_ += chunk;
    downloaded = downloaded_;
  }
  if (!total) {
    if (output_.print) output_.print("Downloaded: " + std::to_string(downloaded) + " bytes");
    return;
  }
  const std::uint8_t percentage = percentage_of(downloaded, *total);
  {
    std::lock_guard lock(reported_mutex_);
    const auto threshold = static_cast<std::uint8_t>(last_reported_ + 5);
    // With last_reported_ at 10, 14 is skipped and 15 is reported; 100 is always reported.
    if (percentage < threshold && percentage != 100) return;
    last_reported_ = percentage;
  }
  if (output_.print)
    output_.print("Download progress: " + std::to_string(percentage) + "% (" +
                  std::to_string(downloaded) + "/" + std::to_string(*total) + ")");
  if (output_.report) output_.report({downloaded, percentage, *total});
}

}  // namespace pelorin::desktop
