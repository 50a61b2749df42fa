// An MLLP server for benchmarks that stores nothing: it answers every framed message at once
// with an "AA" acknowledgement. Run against the same load tool as the broker, it gives the
// ceiling of the load tool on this machine, so that the broker's figure can be read as a ratio.
// One thread, epoll.
//
//   trivial_ack_server PORT_FILE     listens on a free port and writes the port to PORT_FILE
#define _GNU_SOURCE
#include "loopback_server.h"

static volatile sig_atomic_t stopping = 0;
static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static const char kAck[] =
    "\x0bMSH|^~\\&|PELORIN|HOSP|LOADGEN|BENCH|20250203090507||ACK^A01^ACK|ACK1|P|2.5\r"
    "MSA|AA|LOAD\r\x1c\x0d";

// A frame ends with FS CR; whatever it holds is acknowledged.
static long answer_frame(int fd, const char* data, size_t size) {
  const char* end = memmem(data, size, "\x1c\x0d", 2);
  if (end == NULL) return 0;
  if (write(fd, kAck, sizeof kAck - 1) != (ssize_t)(sizeof kAck - 1)) return -1;
  return (long)(end - data) + 2;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: trivial_ack_server PORT_FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int listener = listen_on_loopback(argv[1]);
  if (listener < 0) return 1;
  serve(listener, &stopping, answer_frame);
  return 0;
}
