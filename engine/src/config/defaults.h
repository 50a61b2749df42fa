#pragma once

#include <cstddef>
#include <string>

namespace pelorin::config {

// Bind address of the MLLP listener when the file names none: every interface.
std::string default_tcp_host();
// Bind address of the REST API when the file names none: loopback only.
std::string default_api_host();
// Twice the hardware threads this process may run on; 8 when that cannot be told.
std::size_t default_worker_count();
// The rule behind default_worker_count(), for a known thread count (0 = unknown).
std::size_t worker_count_for_threads(unsigned hardware_threads);

}  // namespace pelorin::config
