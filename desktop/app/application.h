#pragma once

namespace pelorin::desktop::app {

// The run routine of pelorin-desktop: context, single instance, window, bridge, shell start-up,
// signals, menus and tray; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace pelorin::desktop::app
