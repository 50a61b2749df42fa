#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace pelorin::metrics {

// Keeps service_uptime_seconds at the whole seconds since `started`: set at once when
// constructed (so it reads 0 right after an engine start), then on every `interval` boundary
// after `started`, on a timer of `io`. Stop it (or destroy it) before `io` goes away.
class UptimeReporter {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  UptimeReporter(boost::asio::io_context& io, std::chrono::steady_clock::time_point started,
                 std::chrono::steady_clock::duration interval = kInterval);
  ~UptimeReporter();
  UptimeReporter(const UptimeReporter&) = delete;
  UptimeReporter& operator=(const UptimeReporter&) = delete;

  // Once this returns the gauge is no longer touched (a restarted engine's reporter owns it).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::metrics
