/*
 * Writes the debug and error log lines for one request. The constructor records the start time and
 * logs the start. finish() measures the elapsed time on the steady clock and logs the end. For a
 * 5xx it also logs an error whatever the level is, then returns the latency for the request
 * metrics.
 */
#include "api/request_trace.h"

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "common/log.h"

namespace pelorin::api {
namespace {

// The version arrives as major*10+minor: 11 gives "HTTP/1.1", 20 gives "HTTP/2.0".
std::string version_text(unsigned version) {
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

std::string millis(std::chrono::nanoseconds latency) {
  // Milliseconds with three decimals: 1234567 ns prints as "1.235".
  return fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(latency).count());
}

}  // namespace

// Whether DEBUG is on is read once here, so both lines of a request are logged or neither is, even
// if the level changes meanwhile.
RequestTrace::RequestTrace(std::string_view method, std::string_view uri, unsigned version)
    : start_(std::chrono::steady_clock::now()),
      debug_(log::logger(log::Target::Api).should_log(spdlog::level::debug)),
      method_(method),
      uri_(uri),
      version_(version) {
  if (!debug_) return;
  log::logger(log::Target::Api)
      .debug(log::with_fields(
          "started processing request",
          {{"method", method_}, {"uri", uri_}, {"version", version_text(version_)}}));
}

std::chrono::nanoseconds RequestTrace::finish(unsigned status) {
  auto latency = std::chrono::steady_clock::now() - start_;
  if (debug_) {
    log::logger(log::Target::Api)
        .debug(
            log::with_fields("finished processing request", {{"method", method_},
                                                             {"uri", uri_},
                                                             {"version", version_text(version_)},
                                                             {"latency_ms", millis(latency)},
                                                             {"status", std::to_string(status)}}));
  }
  // The error line does not depend on debug_, so server errors are logged at any level that shows
  // errors.
  if (status >= 500 && status <= 599) {
    log::logger(log::Target::Api)
        .error(log::with_fields("response failed",
                                {{"method", method_},
                                 {"uri", uri_},
                                 {"classification", fmt::format("Status code: {}", status)},
                                 {"latency_ms", millis(latency)}}));
  }
  return latency;
}

}  // namespace pelorin::api
