// The loop both benchmark peers share: listen on a free loopback port, write the port to a
// file, then serve every connection from one thread with epoll. What a peer answers is its own
// `answer` function. Header-only: each tool is a single C file.
#pragma once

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

// Answers the first whole unit (request or frame) of `data` on `fd`. Returns its length once
// answered, 0 when it is not all there yet, -1 to close the connection.
typedef long (*answer_fn)(int fd, const char* data, size_t size);

struct Conn {
  int fd;
  size_t used;
  char buffer[kBufferSize];
};

// A non-blocking listener on 127.0.0.1 at a free port, written to `port_file`; -1 on failure
// (said on stderr).
static int listen_on_loopback(const char* port_file) {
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
    return -1;
  }
  FILE* file = fopen(port_file, "w");
  if (file == NULL) {
    perror(port_file);
    return -1;
  }
  fprintf(file, "%u\n", ntohs(address.sin_port));
  fclose(file);
  return listener;
}

// Reads what a connection has and answers every whole unit in it; true when it is to be closed.
static int serve_connection(struct Conn* c, answer_fn answer) {
  for (;;) {
    ssize_t got = read(c->fd, c->buffer + c->used, kBufferSize - c->used);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return 1;
    if (got < 0) return 0;
    c->used += (size_t)got;
    long whole;
    while ((whole = answer(c->fd, c->buffer, c->used)) > 0) {
      memmove(c->buffer, c->buffer + whole, c->used - (size_t)whole);
      c->used -= (size_t)whole;
    }
    if (whole < 0 || c->used == kBufferSize) return 1;
  }
}

// Accepts and serves until `*stopping` is set (by a signal handler).
static void serve(int listener, volatile sig_atomic_t* stopping, answer_fn answer) {
  int one = 1;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event events[kMaxEvents];
  while (!*stopping) {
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
      if (serve_connection(c, answer)) {
        close(c->fd);
        free(c);
      }
    }
  }
  close(epoll);
}
