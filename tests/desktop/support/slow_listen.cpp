// Test-only fault injection for the window tests, loaded with LD_PRELOAD: every listen() on the
// TCP port named by PELORIN_TEST_SLOW_LISTEN ("PORT:SECONDS") waits that many seconds first, as
// an engine on a slow disk or a loaded machine starts late. Nothing else is changed.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct Delay {
  int port = -1;
  int seconds = 0;
};

Delay configured_delay() {
  Delay delay;
  if (const char* text = std::getenv("PELORIN_TEST_SLOW_LISTEN")) {
    std::sscanf(text, "%d:%d", &delay.port, &delay.seconds);
  }
  return delay;
}

int port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

}  // namespace

extern "C" int listen(int fd, int backlog) {
  using Listen = int (*)(int, int);
  static const auto real_listen = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
  static const Delay delay = configured_delay();
  if (delay.port > 0 && port_of(fd) == delay.port) {
    std::fprintf(stderr, "slow-listen: port %d waits %d s\n", delay.port, delay.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(delay.seconds));
  }
  return real_listen(fd, backlog);
}
