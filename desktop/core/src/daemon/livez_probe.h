#pragma once
// GET {address}/livez: healthy for any 2xx. Never fails; every problem reads as not healthy.
// Bounded (one second by default), and never through a proxy.
#include <chrono>
#include <functional>
#include <string>

#include "seams/health_probe.h"

namespace pelorin::desktop {

// `base_url` as "http://host:port".
bool probe_livez(const std::string& base_url,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

class LivezProbe final : public HealthProbe {
 public:
  // `address` answers the base URL afresh for each probe (the configuration may change).
  explicit LivezProbe(std::function<std::string()> address) : address_(std::move(address)) {}
  bool healthy() override { return probe_livez(address_()); }
  std::string address() override { return address_(); }

 private:
  std::function<std::string()> address_;
};

}  // namespace pelorin::desktop
