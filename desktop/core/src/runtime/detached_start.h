#pragma once
// Starts a program that outlives us (the application's own relaunch).
#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

namespace pelorin::desktop {

// The new process's id, or the system's error text when it could not be started. The program
// (argv[0], a path) runs in a session of its own and inherits only standard input, output and
// error: none of our sockets, listening ports or database files stay open in it.
std::variant<pid_t, std::string> start_detached(const std::vector<std::string>& argv);

// Starts this application's next instance as `argv` (argv[0]: our executable's path) with
// start_detached; when that fails, says so on standard error ("❌ Failed to start {program}
// again: {error}").
void start_new_instance(const std::vector<std::string>& argv);

}  // namespace pelorin::desktop
