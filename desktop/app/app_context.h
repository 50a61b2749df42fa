#pragma once

#include <string>

namespace pelorin::desktop::app {

// What the window takes from the application context.
struct AppContext {
  std::string window_label = "main";
  std::string title = "Pelorin";
  int width = 1200, height = 800, min_width = 1000, min_height = 700;
  std::string icon_png;  // the 512-pixel application icon, window and tray icon
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Ends the
// process when the thread cannot be started (status 1) or the construction fails (status 101).
AppContext build_context_on_own_thread();

}  // namespace pelorin::desktop::app
