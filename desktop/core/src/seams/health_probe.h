#pragma once

#include <optional>
#include <string>

namespace pelorin::desktop {

// One liveness probe of the background service: GET "/livez" at its REST address (the one the
// user's configuration gives it), bounded in time, no proxy. True exactly for a 2xx answer
// from a listener of this user (where the system tells a listener's owner); every problem
// reads as false. Never throws.
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual bool healthy() = 0;
  // The address probed, "http://host:port".
  virtual std::string address() = 0;
  // The first of the service's ports (its REST port, then its MLLP port) that a listener of
  // another user holds, as "API port 127.0.0.1:7888" or "TCP port 0.0.0.0:7700"; none when
  // neither is. Never throws.
  virtual std::optional<std::string> port_of_another_user() = 0;
};

}  // namespace pelorin::desktop
