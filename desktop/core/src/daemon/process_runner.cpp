#include "daemon/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

constexpr std::size_t kOutputCap = 64 * 1024;

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Runs in the forked child of a threaded process: only async-signal-safe calls from here on,
// so the argument array is built before the fork.
[[noreturn]] void exec_child(char* const* args, Pipe& out, Pipe& err, Pipe& status) {
  // A group of its own, so a time-out can end the helper together with anything it spawned.
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  ::dup2(out.fd[1], STDOUT_FILENO);
  ::dup2(err.fd[1], STDERR_FILENO);
  // A helper must not hold the application's sockets and files (libraries open them without
  // close-on-exec). Only the exec report stays open, and it closes on exec.
  const unsigned report = static_cast<unsigned>(status.fd[1]);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  ::execvp(args[0], args);
  const int code = errno;
  [[maybe_unused]] auto n = ::write(status.fd[1], &code, sizeof code);
  ::_exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::string("No program given");
  Pipe out, err, status;
  if (!out.open() || !err.open() || !status.open()) return std::string(std::strerror(errno));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::string(std::strerror(errno));
  if (pid == 0) exec_child(args.data(), out, err, status);
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill below
  out.close_end(1);
  err.close_end(1);
  status.close_end(1);

  // The exec report: nothing arrives (the pipe closes on exec) unless exec failed.
  int exec_errno = 0;
  if (::read(status.fd[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    ::waitpid(pid, nullptr, 0);
    return std::string(std::strerror(exec_errno));
  }

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = kOutputCap - std::min(kOutputCap, sinks[i]->size());
        sinks[i]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int wait_status = 0;
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  } else {
    // Both streams are closed; the program is exiting or has exited. Still bound the wait.
    for (;;) {
      const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
        break;
      }
      ::usleep(2000);
    }
  }
  if (WIFEXITED(wait_status) && !result.timed_out)
    result.exit_code = WEXITSTATUS(wait_status);
  else
    result.exit_code = -1;
  return result;
}

std::string command_failure(const ProcessOutput& output) {
  std::string text = trim(output.err);
  if (text.empty()) text = trim(output.out);
  if (text.empty()) text = "Failed to execute command with no output";
  if (output.timed_out) text += " (timed out and was killed)";
  return "Command failed with exit code " + std::to_string(output.exit_code) + ": " + text;
}

bool succeeded(const ProcessResult& result) {
  const auto* output = std::get_if<ProcessOutput>(&result);
  return output && output->exit_code == 0 && !output->timed_out;
}

std::string failure_of(const ProcessResult& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return *error;
  const auto& output = std::get<ProcessOutput>(result);
  if (output.exit_code == 0 && !output.timed_out) return {};
  return command_failure(output);
}

ProcessOutput run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto result = run_process(argv, timeout);
  if (auto error = failure_of(result); !error.empty()) throw Error(error);
  return std::get<ProcessOutput>(std::move(result));
}

}  // namespace pelorin::desktop
