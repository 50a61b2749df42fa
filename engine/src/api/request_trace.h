#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelorin::api {

// Traces one request, once: DEBUG "started processing request" when it has been read,
// DEBUG "finished processing request" with the latency and status when its answer is ready,
// and ERROR "response failed" when that answer is a 5xx. Each line names the method, URI and
// HTTP version, so the two lines of one request can be paired.
class RequestTrace {
 public:
  RequestTrace(std::string_view method, std::string_view uri, unsigned version);
  // Logs the end and returns the latency.
  std::chrono::nanoseconds finish(unsigned status);

 private:
  std::chrono::steady_clock::time_point start_;
  bool debug_;
  std::string method_;
  std::string uri_;
  unsigned version_;
};

}  // namespace pelorin::api
