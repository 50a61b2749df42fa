// A webhook receiver for benchmarks: HTTP/1.1 on 127.0.0.1, connections kept alive, every
// request answered "204 No Content" at once; it stores nothing. One thread, epoll.
//
//   keepalive_receiver PORT_FILE [hold]
//
// It listens on a free port and writes the port to PORT_FILE. With "hold" it accepts nobody
// until SIGUSR1 (connections wait in the listen backlog), so a sender builds up a backlog that
// can then be drained. It prints the count of requests it answered on SIGTERM/SIGINT.
#define _GNU_SOURCE
#include <strings.h>

#include "loopback_server.h"

static volatile sig_atomic_t stopping = 0;
static volatile sig_atomic_t holding = 0;
static void on_signal(int sig) {
  if (sig == SIGUSR1) {
    holding = 0;
  } else {
    stopping = 1;
  }
}

static const char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
static unsigned long long answered = 0;

// Length of the first whole request in the buffer, 0 when it is not all there yet, -1 when the
// request cannot be read (then the connection is closed).
static long request_length(const char* data, size_t size) {
  const char* end = memmem(data, size, "\r\n\r\n", 4);
  if (end == NULL) return size >= kBufferSize ? -1 : 0;
  size_t head = (size_t)(end - data) + 4;
  long body = 0;
  for (const char* line = data; line < end;) {
    const char* next = memmem(line, (size_t)(end - line) + 2, "\r\n", 2);
    if (next == NULL) break;
    if ((size_t)(next - line) > 15 && strncasecmp(line, "Content-Length:", 15) == 0) {
      body = strtol(line + 15, NULL, 10);
    }
    line = next + 2;
  }
  if (body < 0 || head + (size_t)body > kBufferSize) return -1;
  return head + (size_t)body <= size ? (long)(head + (size_t)body) : 0;
}

// Answers one whole request with 204.
static long answer_request(int fd, const char* data, size_t size) {
  long whole = request_length(data, size);
  if (whole <= 0) return whole;
  if (write(fd, kReply, sizeof kReply - 1) != (ssize_t)(sizeof kReply - 1)) return -1;
  ++answered;
  return whole;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "hold") != 0)) {
    fprintf(stderr, "usage: keepalive_receiver PORT_FILE [hold]\n");
    return 2;
  }
  holding = argc == 3;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGUSR1, &sa, NULL);

  int listener = listen_on_loopback(argv[1]);
  if (listener < 0) return 1;
  while (holding && !stopping) usleep(1000);
  serve(listener, &stopping, answer_request);
  printf("%llu\n", answered);
  return 0;
}
