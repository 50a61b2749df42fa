// A webhook receiver for benchmarks: HTTP/1.1 on 127.0.0.1, connections kept alive, every
// request answered "204 No Content" at once; it stores nothing. One thread, epoll.
//
//   keepalive_receiver PORT_FILE [hold]
//
// It listens on a free port and writes the port to PORT_FILE. With "hold" it accepts nobody
// until SIGUSR1 (connections wait in the listen backlog), so a sender builds up a backlog that
// can then be drained. It prints the count of requests it answered on SIGTERM/SIGINT.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBufferSize = 1 << 16, kMaxEvents = 256 };

struct Conn {
  int fd;
  size_t used;
  char buffer[kBufferSize];
};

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

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 1024) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("listen");
    return 1;
  }
  FILE* port_file = fopen(argv[1], "w");
  if (port_file == NULL) {
    perror(argv[1]);
    return 1;
  }
  fprintf(port_file, "%u\n", ntohs(address.sin_port));
  fclose(port_file);

  while (holding && !stopping) usleep(1000);
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  unsigned long long answered = 0;
  struct epoll_event events[kMaxEvents];
  while (!stopping) {
    int n = epoll_wait(epoll, events, kMaxEvents, 200);
    for (int i = 0; i < n; ++i) {
      struct Conn* c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct Conn* conn = calloc(1, sizeof *conn);
          conn->fd = fd;
          struct epoll_event e = {.events = EPOLLIN, .data.ptr = conn};
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      int closed = 0;
      for (;;) {
        ssize_t got = read(c->fd, c->buffer + c->used, kBufferSize - c->used);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          closed = 1;
          break;
        }
        if (got < 0) break;
        c->used += (size_t)got;
        long whole;
        while ((whole = request_length(c->buffer, c->used)) > 0) {
          if (write(c->fd, kReply, sizeof kReply - 1) != (ssize_t)(sizeof kReply - 1)) {
            closed = 1;
            break;
          }
          ++answered;
          memmove(c->buffer, c->buffer + whole, c->used - (size_t)whole);
          c->used -= (size_t)whole;
        }
        if (whole < 0) closed = 1;
        if (closed) break;
      }
      if (closed) {
        close(c->fd);
        free(c);
      }
    }
  }
  printf("%llu\n", answered);
  return 0;
}
