#pragma once

#include <string>

#include "app_context.h"

namespace pelorin::desktop::app {

// What the window takes from the application context.
struct WindowContext {
  context::WindowSettings window;
  std::string icon_png;  // the 512-pixel application icon: window and tray icon
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Ends the
// process when the thread cannot be started (status 1) or the construction fails (status 101).
WindowContext build_context_on_own_thread();

}  // namespace pelorin::desktop::app
