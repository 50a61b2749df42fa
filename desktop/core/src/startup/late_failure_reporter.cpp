/*
 * Holds back an engine failure that arrives before ready() and reports it from ready(); later
 * failures report at once, all under one mutex.
 */
#include "startup/late_failure_reporter.h"

#include "seams/console.h"
#include "seams/event_sink.h"

namespace pelorin::desktop {

void LateFailureReporter::failed(const std::string& error) {
  std::lock_guard lock(mutex_);
  if (!ready_) {
    // A second early failure overwrites the first, so only the latest is reported.
    pending_ = error;
    return;
  }
  report(error);
}

void LateFailureReporter::ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  if (pending_) report(*pending_);
  pending_.reset();
}

void LateFailureReporter::report(const std::string& error) {
  console_.eprint("❌ Embedded Pelorin service failed: " + error);
  events_.emit("service:error", "Embedded Pelorin service failed: " + error);
}

}  // namespace pelorin::desktop
