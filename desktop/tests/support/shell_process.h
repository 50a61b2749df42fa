#pragma once
// The headless shell driver as a child process: JSON lines in, console and JSON lines out.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::desktop::testing {

class ShellProcess {
 public:
  // env: variables set (or, with an empty value, removed) for the child only. Its standard
  // output and error arrive as one stream of lines.
  ShellProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Ends the input (which quits the shell), waits for the end at most 30 s, then kills it.
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  void send(const nlohmann::json& request);
  // Sends command `name` as the main window's page would and waits for its answer
  // ({"id": id, "ok": value} or {"id": id, "error": text}).
  nlohmann::json call(int id, const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object());
  void close_input();
  void signal(int number);
  // The exit status (128 + the signal that ended it) once it has ended within `deadline`.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(20));
  // The first output line from `from` on that satisfies the test, within the deadline; its
  // index is stored in *at. Throws when none arrives in time.
  std::string wait_line(const std::function<bool(const std::string&)>& test, std::size_t from = 0,
                        std::size_t* at = nullptr,
                        std::chrono::seconds deadline = std::chrono::seconds(30));
  // The JSON line whose member `key` equals `value`.
  nlohmann::json wait_json(const std::string& key, const nlohmann::json& value,
                           std::size_t from = 0, std::size_t* at = nullptr);
  std::vector<std::string> lines() const;
  // Every {"event": ...} line, as [name, payload].
  std::vector<std::pair<std::string, nlohmann::json>> events() const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace pelorin::desktop::testing
