#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace pelorin::api {

// One answered request, as the HTTP request metrics want it.
struct RequestRecord {
  std::string_view method;  // as sent ("GET")
  std::string_view route;   // the matched path pattern ("/api/messages/:id"); empty when none
  unsigned status;
  std::chrono::nanoseconds duration;  // from the whole request read to the answer ready
};

// Called on a network thread after every answered request; must be quick and thread-safe.
using RequestObserver = std::function<void(const RequestRecord&)>;
// Called with +1 when a connection is accepted and -1 when it closes.
using ConnectionObserver = std::function<void(std::int64_t delta)>;

struct ServerHooks {
  RequestObserver on_request;
  ConnectionObserver on_connection;
};

}  // namespace pelorin::api
