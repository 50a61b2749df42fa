#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::testing {

// A program run by a test: started with its own environment changes, its standard output and
// error going to one file, and killed if the test leaves it running.
class ChildProcess {
 public:
  // `env` sets (a value) or removes (nullopt) variables of the test's own environment.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::filesystem::path& output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send_signal(int signal);
  // The exit status (or 128 + the signal that ended it) once it has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Everything it has written so far.
  std::string output() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_file_;
};

// A TCP port free on every address a moment ago, for programs that must be told their port up
// front.
std::uint16_t free_tcp_port();

}  // namespace pelorin::testing
