#pragma once
// GET /livez on the loopback address: healthy for any 2xx. Never fails; every problem reads
// as not healthy. Bounded (one second by default), and never through a proxy.
#include <chrono>
#include <cstdint>

#include "seams/health_probe.h"

namespace pelorin::desktop {

inline constexpr std::uint16_t kServicePort = 7888;

bool probe_livez(std::uint16_t port = kServicePort,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

class LivezProbe final : public HealthProbe {
 public:
  explicit LivezProbe(std::uint16_t port = kServicePort) : port_(port) {}
  bool healthy() override { return probe_livez(port_); }

 private:
  std::uint16_t port_;
};

}  // namespace pelorin::desktop
