#pragma once
// Runs a helper program (launchctl, systemctl) by argv, never through a shell, with a deadline.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace pelorin::desktop {

struct ProcessOutput {
  int exit_code = 0;  // -1 when the program was ended by a signal (also by our time-out)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Either the finished program's output or, when it could not be started at all, the system's
// error text.
using ProcessResult = std::variant<ProcessOutput, std::string>;

inline constexpr std::chrono::milliseconds kHelperTimeout{5000};

// argv[0] is looked up on PATH. Output beyond a generous cap is dropped. On the deadline the
// program's whole process group is killed.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = kHelperTimeout);

// "Command failed with exit code {code}: {output}", output being the trimmed standard error,
// else the trimmed standard output, else a fixed text.
std::string command_failure(const ProcessOutput& output);

// True when the program ran and exited with status 0.
bool succeeded(const ProcessResult& result);

// Empty when the program ran and exited with 0; otherwise the failure text.
std::string failure_of(const ProcessResult& result);

// Runs the program and throws pelorin::Error with the failure text unless it exited with 0;
// answers its output.
ProcessOutput run_checked(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = kHelperTimeout);

}  // namespace pelorin::desktop
