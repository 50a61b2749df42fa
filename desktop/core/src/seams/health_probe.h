#pragma once

#include <string>

namespace pelorin::desktop {

// One liveness probe of the background service: GET "/livez" at its REST address (the one the
// user's configuration gives it), bounded in time, no proxy. True exactly for a 2xx answer;
// every problem reads as false. Never throws.
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual bool healthy() = 0;
  // The address probed, "http://host:port".
  virtual std::string address() = 0;
};

}  // namespace pelorin::desktop
