#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace pelorin::desktop {

class Console;
class EventSink;

// Reports an engine failure that comes after a successful start: a console line and a late
// "service:error". The failure can arrive on an engine thread while the start-up task is
// still reporting the start; it is held back until "service:ready" has gone out, so the page
// sees the two in order.
class LateFailureReporter {
 public:
  LateFailureReporter(Console& console, EventSink& events) : console_(console), events_(events) {}

  void failed(const std::string& error);
  // "service:ready" has been sent.
  void ready();

 private:
  void report(const std::string& error);

  Console& console_;
  EventSink& events_;
  std::mutex mutex_;
  bool ready_ = false;
  std::optional<std::string> pending_;
};

}  // namespace pelorin::desktop
