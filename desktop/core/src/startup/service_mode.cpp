/*
 * Picks the service mode from the background service's status and falls back to Embedded on any
 * exception from that query; also names each mode as the page's text.
 */
#include "startup/service_mode.h"

#include "common/log.h"
#include "seams/daemon_control.h"

namespace pelorin::desktop {

std::string_view to_text(ServiceMode mode) {
  return mode == ServiceMode::External ? "external" : "embedded";
}

ServiceMode detect_service_mode(DaemonControl& daemon) {
  static auto log = log::get("app_lib::service_mode");
  try {
    auto status = daemon.check_service_status();
    // A service that is installed but not running still counts as External.
    if (status.installed || status.running) {
      log->info("Detected external Pelorin service");
      return ServiceMode::External;
    }
  } catch (const std::exception&) {
    // Any failure of the status query means no usable background service.
  }
  log->info("No external service detected, using embedded mode");
  return ServiceMode::Embedded;
}

}  // namespace pelorin::desktop
