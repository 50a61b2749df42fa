/*
 * Captures formatted log lines through an extra spdlog sink that is added for the life of a
 * LogCapture. The sink strips line endings, stores each line under its own mutex and wakes every
 * waiter, so wait_for rechecks all collected lines each time one arrives. contains and wait_for
 * share any_line_has, which needs a single line to hold every part.
 */
#include "support/log_capture.h"

#include <condition_variable>

#include "common/log.h"

namespace pelorin::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(lines_mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(lines_); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // base_sink calls sink_it_ with its own mutex held. lines_mutex_ is separate, so snapshot and
    // wait never take the logging lock.
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

namespace {
// A match needs one line with all parts. Example: {"sent", "id=7"} matches "sent id=7" but not two
// lines holding one part each. An empty `parts` matches any line.
bool any_line_has(const std::vector<std::string>& lines, std::initializer_list<std::string> parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) {
      if (line.find(part) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}
}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), previous_level_(spdlog::level::info) {
  log::set_level(level);
  log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_);
  log::set_level(previous_level_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(std::initializer_list<std::string> parts) const {
  return any_line_has(sink_->snapshot(), parts);
}

bool LogCapture::wait_for(std::initializer_list<std::string> parts,
                          std::chrono::milliseconds timeout) const {
  return sink_->wait(
      timeout, [&](const std::vector<std::string>& lines) { return any_line_has(lines, parts); });
}

}  // namespace pelorin::testing
