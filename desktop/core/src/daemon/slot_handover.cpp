#include "daemon/slot_handover.h"

#include "common/error.h"
#include "common/log.h"
#include "engine_slot/engine_slot.h"
#include "seams/event_sink.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;

// The start-up task stores the slot within moments of start; a setup asked for before that
// waits for it rather than probe past a starting engine.
constexpr std::chrono::seconds kSlotWait{15};

constexpr const char* kNotStopped = "The embedded engine did not stop within 10 seconds";

}  // namespace

SlotHandover::~SlotHandover() {
  closing_ = true;
}

bool SlotHandover::hosts_engine() {
  if (!slot_.wait_stored(kSlotWait)) throw Error("The embedded engine is still starting");
  return !slot_.empty();
}

void SlotHandover::release(EventSink& events) {
  auto access = slot_.lock();
  if (!access || access->stop()) return;
  // A worker is still delivering (a slow webhook): the service cannot have the queue now, and
  // the engine must not stay down once it has stopped.
  resume_when_stopped(access->engine_done(), events, kNotStopped);
  throw Error(kNotStopped);
}

void SlotHandover::resume(EventSink& events, const std::string& reason) {
  auto access = slot_.lock();
  if (!access || access->running()) return;
  try {
    access->start();
  } catch (const std::exception& e) {
    log::get("app_lib::service_installer")
        ->error("Failed to restart the embedded engine after the service did not take over: {}",
                e.what());
    events.emit("service:error", std::string("Failed to restart service: ") + e.what());
    return;
  }
  events.emit("service:error", reason);
}

void SlotHandover::resume_when_stopped(std::shared_future<void> done, EventSink& events,
                                       const std::string& reason) {
  if (!done.valid() || resume_pending_.exchange(true)) return;
  waits_.spawn([this, done, &events, reason] {
    while (!closing_ && done.wait_for(100ms) != std::future_status::ready) {
    }
    resume_pending_ = false;
    if (!closing_) resume(events, reason);
  });
}

}  // namespace pelorin::desktop
