#pragma once

namespace pelorin::desktop {

// How the process ends. Only the shutdown coordinator calls these: hide_window() as soon as an
// exit begins, exit() and restart() after it has stopped the embedded engine. The real
// implementation never returns from exit() or restart(); a test double records the call and
// returns.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // The application is on its way out: take the window off the screen now, so nothing looks
  // hung while the engine stops. Returns at once, from any thread.
  virtual void hide_window() = 0;
  // End this process with `status`.
  virtual void exit(int status) = 0;
  // Start a new instance of this application (detached), then end this process with status 0.
  virtual void restart() = 0;
};

}  // namespace pelorin::desktop
