#include "config/defaults.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pelorin::config {
namespace {

// Hardware threads this process may run on (its CPU affinity where the system has one),
// 0 when unknown.
unsigned available_hardware_threads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

std::string default_tcp_host() {
  return "0.0.0.0";
}

std::string default_api_host() {
  return "127.0.0.1";
}

std::size_t worker_count_for_threads(unsigned hardware_threads) {
  if (hardware_threads == 0) return 8;
  return std::size_t{2} * hardware_threads;
}

std::size_t default_worker_count() {
  return worker_count_for_threads(available_hardware_threads());
}

}  // namespace pelorin::config
