/*
 * Builds the probe first and then the service control that holds a reference to it, which works
 * only because probe_ is declared before control_; the probe takes its REST and MLLP addresses
 * from callables rather than fixed values.
 */
#include "daemon/system_daemon.h"

#include "daemon/backend_choice.h"
#include "daemon/engine_locator.h"
#include "engine_address/engine_address.h"

namespace pelorin::desktop {

SystemDaemon::SystemDaemon(Clock& clock, SystemDaemonSettings settings, EngineHandover* handover)
    : probe_(
          [port = settings.port] {
            return port ? api_url("127.0.0.1", *port) : configured_api_url();
          },
          configured_mllp_address),
      control_(
          {choose_service_manager, probe_, clock,
           [settings] { return engine_candidates(settings.resource_dir, settings.executable_dir); },
           handover}) {}

std::filesystem::path own_executable_dir() {
  std::error_code ec;
  // On Linux this link names the running binary; when it cannot be read, the current working
  // folder is answered instead.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : path.parent_path();
}

}  // namespace pelorin::desktop
