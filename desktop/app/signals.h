#pragma once

#include <string>

namespace pelorin::desktop::app {

// Prints "Graceful shutdown initiated: {reason}" and ends the process at once with status 0.
// Whichever caller comes first ends it; nothing is stopped first.
[[noreturn]] void graceful_shutdown(const std::string& reason);

// The signal task: on SIGINT or SIGTERM prints its line and shuts down for "system signal".
// Returns false (after reporting on standard error) when the listeners cannot be installed.
bool start_signal_task();

}  // namespace pelorin::desktop::app
