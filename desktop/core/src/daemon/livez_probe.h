#pragma once
// GET {address}/livez: healthy for any 2xx from a listener of this user. Never fails; every
// problem reads as not healthy. Bounded (one second by default), and never through a proxy.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine_address/engine_address.h"
#include "seams/health_probe.h"

namespace pelorin::desktop {

// `base_url` as "http://host:port". An answer from a listener of another user does not count:
// it is not the service's, whatever it says.
bool probe_livez(const std::string& base_url,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

class LivezProbe final : public HealthProbe {
 public:
  // `address` answers the base URL afresh for each probe (the configuration may change), and
  // `mllp` the service's MLLP listener (none: not checked).
  explicit LivezProbe(std::function<std::string()> address,
                      std::function<std::optional<ListenAddress>()> mllp = {})
      : address_(std::move(address)), mllp_(std::move(mllp)) {}
  bool healthy() override { return probe_livez(address_()); }
  std::string address() override { return address_(); }
  std::optional<std::string> port_of_another_user() override;

 private:
  std::function<std::string()> address_;
  std::function<std::optional<ListenAddress>()> mllp_;
};

}  // namespace pelorin::desktop
