#include "daemon/slot_handover.h"

#include "common/error.h"
#include "common/log.h"
#include "engine_slot/engine_slot.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {
namespace {

// The start-up task stores the slot within moments of start; a setup asked for before that
// waits for it rather than probe past a starting engine.
constexpr std::chrono::seconds kSlotWait{15};

}  // namespace

bool SlotHandover::release() {
  if (!slot_.wait_stored(kSlotWait)) throw Error("The embedded engine is still starting");
  auto access = slot_.lock();
  if (!access) return false;
  if (!access->stop()) throw Error("The embedded engine did not stop within 10 seconds");
  return true;
}

void SlotHandover::resume() {
  auto access = slot_.lock();
  if (!access) return;
  try {
    access->start();
  } catch (const std::exception& e) {
    log::get("app_lib::service_installer")
        ->error("Failed to restart the embedded engine after the service did not start: {}", e.what());
  }
}

}  // namespace pelorin::desktop
