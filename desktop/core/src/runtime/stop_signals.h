#pragma once

#include <functional>

namespace pelorin::desktop {

// The signal task of the application and the headless driver: SIGINT and SIGTERM reach
// `deliver` on a thread of their own, never inside whatever the process was doing. False
// (after a line on standard error) when the listeners cannot be installed; the program then
// runs on without them.
bool start_signal_task(std::function<void(int signal_number)> deliver);

}  // namespace pelorin::desktop
