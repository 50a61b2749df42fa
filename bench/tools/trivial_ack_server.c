// An MLLP server for benchmarks that stores nothing: it answers every framed message at once
// with an "AA" acknowledgement. Run against the same load tool as the broker, it gives the
// ceiling of the load tool on this machine, so that the broker's figure can be read as a ratio.
// One thread, epoll.
//
//   trivial_ack_server PORT_FILE     listens on a free port and writes the port to PORT_FILE
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static const char kAck[] =
    "\x0bMSH|^~\\&|PELORIN|HOSP|LOADGEN|BENCH|20250203090507||ACK^A01^ACK|ACK1|P|2.5\r"
    "MSA|AA|LOAD\r\x1c\x0d";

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

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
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
        char* end = memmem(c->buffer, c->used, "\x1c\x0d", 2);
        if (end != NULL) {
          if (write(c->fd, kAck, sizeof kAck - 1) != (ssize_t)(sizeof kAck - 1)) closed = 1;
          size_t whole = (size_t)(end - c->buffer) + 2;
          memmove(c->buffer, c->buffer + whole, c->used - whole);
          c->used -= whole;
        } else if (c->used == kBufferSize) {
          closed = 1;
        }
        if (closed) break;
      }
      if (closed) {
        close(c->fd);
        free(c);
      }
    }
  }
  return 0;
}
