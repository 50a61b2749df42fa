#include "runtime/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace pelorin::desktop {

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] auto written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

// A self-pipe rather than a blocked signal mask: child processes (the web engine's helpers,
// the service manager's tools and what they start) inherit the mask, and they must keep
// reacting to signals of their own.
bool start_signal_task(std::function<void(int)> deliver) {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "failed to install signal handler: %s\n", std::strerror(errno));
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    std::fprintf(stderr, "failed to install Ctrl+C handler: %s\n", std::strerror(errno));
    return false;
  }
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    std::fprintf(stderr, "failed to install signal handler: %s\n", std::strerror(errno));
    return false;
  }
  std::thread([deliver = std::move(deliver)] {
    for (;;) {
      unsigned char number = 0;
      const ssize_t count = read(signal_pipe[0], &number, 1);
      if (count == 1)
        deliver(number);
      else if (count < 0 && errno != EINTR)
        return;
    }
  }).detach();
  return true;
}

}  // namespace pelorin::desktop
