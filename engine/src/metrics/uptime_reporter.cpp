/*
 * Keeps the uptime gauge current through one shared State that the constructor, the timer
 * callbacks and stop() all hold. The constructor reports once, then posts the first arm() to the
 * strand; each tick reports and re-arms. stop() sets a flag under the mutex, then cancels the
 * timer on the strand. Each callback holds the State through shared_from_this, so the State
 * outlives the reporter until its last wait ends.
 */
#include "metrics/uptime_reporter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "metrics/metrics.h"

namespace pelorin::metrics {

using Clock = std::chrono::steady_clock;

struct UptimeReporter::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, Clock::time_point started, Clock::duration interval)
      : strand(boost::asio::make_strand(io)), timer(strand), started(started), interval(interval) {}

  // False once stopped; the lock makes stop() a clean cut-off for updates.
  bool report() {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    update_service_uptime(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    return true;
  }

  // Runs on the strand. Ticks fall on started + k * interval, so they do not drift.
  void arm() {
    const auto elapsed = Clock::now() - started;
    // With an interval of 10s and 23s elapsed, 23s / 10s is 2, so the next tick falls at started +
    // 30s.
    timer.expires_at(started + (elapsed / interval + 1) * interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->report()) self->arm();
    });
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;
  const Clock::time_point started;
  const Clock::duration interval;
  std::mutex mutex;
  bool stopped = false;
};

UptimeReporter::UptimeReporter(boost::asio::io_context& io, Clock::time_point started,
                               Clock::duration interval)
    : state_(std::make_shared<State>(io, started, interval)) {
  state_->report();
  boost::asio::post(state_->strand, [state = state_] { state->arm(); });
}

UptimeReporter::~UptimeReporter() {
  stop();
}

void UptimeReporter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // Cancelling on the strand keeps timer calls off other threads; a wait that already fired sees
  // stopped in report() and does not re-arm.
  boost::asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace pelorin::metrics
