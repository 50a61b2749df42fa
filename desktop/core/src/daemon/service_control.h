#pragma once
// The background-service operations over a service manager and the health probe, with the
// texts and "service:" events the page and dialogs show.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seams/daemon_control.h"
#include "seams/service_manager.h"

namespace pelorin::desktop {

class Clock;
class HealthProbe;

// The embedded engine gives way while the service takes over its ports and queue, and comes
// back when the service does not, so a broker runs on the user's configuration either way.
class EngineHandover {
 public:
  virtual ~EngineHandover() = default;
  // Whether the shell hosts an embedded engine, which a take-over must stop first. Waits
  // (bounded) for a start in progress; throws pelorin::Error when it does not end in time.
  virtual bool hosts_engine() = 0;
  // Stops the embedded engine (bounded). When it does not stop in time, throws pelorin::Error;
  // it is then started again by itself once its stop has finished, and the page is told by
  // "service:error" with the text.
  virtual void release(EventSink& events) = 0;
  // Starts the embedded engine again after a failed take-over and tells the page by
  // "service:error" with `reason` (or, should it not start, with that failure).
  virtual void resume(EventSink& events, const std::string& reason) = 0;
};

struct ServiceControlParts {
  // The system's service manager; throws when there is none.
  std::function<std::unique_ptr<ServiceManager>()> service_manager;
  HealthProbe& probe;
  Clock& clock;
  // The places to look for the engine executable; throws when the resource folder is unknown.
  std::function<std::vector<std::filesystem::path>()> engine_candidates;
  // The embedded engine's side of a take-over: the setup hands its ports over instead of
  // probing our own engine. Null where the shell never hosts one.
  EngineHandover* handover = nullptr;
};

class ServiceControl final : public DaemonControl {
 public:
  explicit ServiceControl(ServiceControlParts parts);

  ServiceStatus check_service_status() override;
  void setup_daemon_service(EventSink& events) override;
  void start_daemon_service(EventSink* events) override;
  void stop_daemon_service() override;
  void uninstall_daemon_service() override;
  void wait_for_daemon_healthy(EventSink* events) override;
  std::string service_api_url() override;

  void install_daemon_service(const std::filesystem::path& executable, EventSink* events);
  // Answers the error text rather than throwing: true for running and stopped.
  bool is_service_installed();
  bool is_daemon_healthy();

 private:
  std::unique_ptr<ServiceManager> manager();
  // The engine executable, checked; throws "Binary not found at:..." or the refusal.
  std::filesystem::path locate_engine();
  // The setup flow once the ports are free for the service.
  void take_over(EventSink& events, bool installed, std::filesystem::path engine);
  // Stops and removes a unit whose install did not end healthy, so that the next start does
  // not take it for a running service (failures are logged, not thrown).
  void withdraw_install();

  ServiceControlParts parts_;
};

}  // namespace pelorin::desktop
