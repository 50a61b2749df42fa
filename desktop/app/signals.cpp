/*
 * Turns SIGINT and SIGTERM into an orderly exit through a self-pipe: the handler only writes the
 * signal number as one byte, and a detached thread blocked on the pipe's read end prints the cause
 * and calls graceful_shutdown, which ends the process once.
 */
#include "app/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace pelorin::desktop::app {

namespace {

// Read end [0] and write end [1] of the self-pipe; both stay -1 until start_signal_task creates
// it.
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
  // The write inside a handler may change errno; restoring it keeps the value that the interrupted
  // code was looking at.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] auto written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void graceful_shutdown(const std::string& reason) {
  static std::atomic_flag taken;
  // A second caller blocks here for good, so only the first caller's message and _exit happen.
  if (taken.test_and_set()) {
    for (;;) pause();  // the first caller is ending the process
  }
  std::printf("Graceful shutdown initiated: %s\n", reason.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

bool start_signal_task() {
  if (pipe(signal_pipe) != 0) {
    std::fprintf(stderr, "failed to install signal handler: %s\n", std::strerror(errno));
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes slow system calls that the signal interrupts resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    std::fprintf(stderr, "failed to install Ctrl+C handler: %s\n", std::strerror(errno));
    return false;
  }
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    std::fprintf(stderr, "failed to install signal handler: %s\n", std::strerror(errno));
    return false;
  }
  std::thread([] {
    unsigned char number = 0;
    // Only EINTR retries; a read that succeeds leaves the signal number in the byte.
    while (read(signal_pipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    std::printf("%s\n", number == SIGINT ? "Received Ctrl+C signal" : "Received terminate signal");
    graceful_shutdown("system signal");
  }).detach();
  return true;
}

}  // namespace pelorin::desktop::app
