#pragma once

namespace pelorin::desktop {

// One liveness probe of the background service: GET "/livez" on 127.0.0.1:7888, bounded in
// time, no proxy. True exactly for a 2xx answer; every problem reads as false. Never throws.
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual bool healthy() = 0;
};

}  // namespace pelorin::desktop
