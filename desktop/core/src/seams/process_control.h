#pragma once

namespace pelorin::desktop {

// How the process ends. Only the shutdown coordinator calls these, after it has stopped the
// embedded engine. The real implementation never returns from either; a test double records
// the call and returns.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // End this process with `status`.
  virtual void exit(int status) = 0;
  // Start a new instance of this application (detached), then end this process with status 0.
  virtual void restart() = 0;
};

}  // namespace pelorin::desktop
