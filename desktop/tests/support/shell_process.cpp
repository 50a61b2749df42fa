/*
 * Runs a program as a child with its standard input and output on pipes, writes JSON requests to
 * it as lines, and collects its output lines on a reader thread. The reader appends each complete
 * line to lines_ under mutex_ and notifies changed_, then sets ended_ at end of file. wait_line,
 * wait_json and call wait on that condition, while lines and events take copies. The destructor
 * closes the input, waits for the reader to see end of file, and kills the child unless wait_exit
 * already reaped an exit status.
 */
#include "support/shell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pelorin::desktop::testing {

ShellProcess::ShellProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of other programs the test starts; the dup2 copies in the child
  // lack the flag, so the child keeps its standard streams across execve.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Everything the child needs is built before the fork: the test process has threads.
  std::map<std::string, std::string> variables;
  // The child starts from a copy of this process's environment with env applied on top; entries
  // without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    // An empty value removes the variable, so this interface cannot set a variable to the empty
    // string.
    if (value.empty())
      variables.erase(name);
    else
      variables[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // envp and argv point into entries and args, which the child still holds in its copy of memory
  // when it calls execve.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  // The child only rewires its streams and execs; exit status 127 marks an execve that failed.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of the input and the read end of the output; because
  // out[1] is closed here, the reader sees end of file once the child and its descendants close
  // their copies.
  stdin_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

ShellProcess::~ShellProcess() {
  close_input();  // the end of input quits the shell
  {
    std::unique_lock lock(mutex_);
    // This waits for the output stream to end, not for the process to exit; a child still holding
    // the pipe after 30 s is killed.
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_; }))
      ::kill(pid_, SIGKILL);
  }
  // status_ is set only by wait_exit, so without it the child is killed and reaped here and leaves
  // no zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);  // a restarted instance or a hung shell must not outlive the test
    ::waitpid(pid_, nullptr, 0);
  }
  // The join comes last: once the child is dead the pipe closes and read_output returns.
  reader_.join();
}

void ShellProcess::close_input() {
  // Storing -1 makes a second call, such as the one in the destructor, do nothing.
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ShellProcess::signal(int number) {
  ::kill(pid_, number);
}

std::optional<int> ShellProcess::wait_exit(std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Once status_ is set, later calls return it at once and never call waitpid on the already
  // reaped child.
  while (!status_ && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137, as shells report
      // it.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

void ShellProcess::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means end of file and a negative value a read error; either ends the loop, and text
    // after the last newline never reaches lines_.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ShellProcess::send(const nlohmann::json& request) {
  const std::string line = request.dump() + "\n";
  if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the shell does not read its input");
}

nlohmann::json ShellProcess::call(int id, const std::string& name, const nlohmann::json& args) {
  // The line count is taken before sending, so an answer that arrives before wait_json starts is
  // still found, and older lines with the same id are skipped.
  const std::size_t from = lines().size();
  send({{"id", id}, {"cmd", name}, {"args", args}, {"window", "main"}, {"local", true}});
  return wait_json("id", id, from);
}

std::string ShellProcess::wait_line(const std::function<bool(const std::string&)>& test,
                                    std::size_t from, std::size_t* at,
                                    std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  std::string found;
  // The predicate resumes at next, so each line is tested once across wakeups, and the wait also
  // ends when the output has ended without a match.
  const bool ok = changed_.wait_for(lock, deadline, [&] {
    for (; next < lines_.size(); ++next) {
      if (test(lines_[next])) {
        found = lines_[next];
        if (at) *at = next;
        return true;
      }
    }
    return ended_;
  });
  // A timeout and an ended stream without a match both throw, with the full output in the message.
  if (!ok || found.empty()) {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    throw std::runtime_error("expected output did not arrive; the shell wrote:\n" + all);
  }
  return found;
}

nlohmann::json ShellProcess::wait_json(const std::string& key, const nlohmann::json& value,
                                       std::size_t from, std::size_t* at) {
  return nlohmann::json::parse(wait_line(
      [&](const std::string& line) {
        // Console lines that are not JSON parse to a discarded value without throwing, so they
        // never match.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        return j.is_object() && j.contains(key) && j[key] == value;
      },
      from, at));
}

std::vector<std::string> ShellProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::pair<std::string, nlohmann::json>> ShellProcess::events() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& line : lines()) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // Only object lines with an "event" member count; the other console output is skipped.
    if (j.is_object() && j.contains("event"))
      out.emplace_back(j["event"].get<std::string>(), j["payload"]);
  }
  return out;
}

}  // namespace pelorin::desktop::testing
