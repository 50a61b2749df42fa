#pragma once
// The embedded engine steps aside for the background service on the same ports and queue.
#include "daemon/service_control.h"

namespace pelorin::desktop {

class EngineSlot;

class SlotHandover final : public EngineHandover {
 public:
  explicit SlotHandover(EngineSlot& slot) : slot_(slot) {}
  // Stops the embedded engine when the slot holds one (the engine waits at most 10 s).
  bool release() override;
  void resume() override;

 private:
  EngineSlot& slot_;
};

}  // namespace pelorin::desktop
