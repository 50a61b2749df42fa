#pragma once
// The background-service operations over a service manager and the health probe, with the
// texts and "service:" events the page and dialogs show.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "seams/daemon_control.h"
#include "seams/service_manager.h"

namespace pelorin::desktop {

class Clock;
class HealthProbe;

// The embedded engine gives way while the service takes over its ports and queue.
class EngineHandover {
 public:
  virtual ~EngineHandover() = default;
  // Stops the embedded engine when one runs (bounded). True when one was running and has
  // stopped; throws pelorin::Error when it would not stop.
  virtual bool release() = 0;
  // Starts the embedded engine again after a failed hand-over.
  virtual void resume() = 0;
};

struct ServiceControlParts {
  // The system's service manager; throws when there is none.
  std::function<std::unique_ptr<ServiceManager>()> service_manager;
  HealthProbe& probe;
  Clock& clock;
  // The places to look for the engine executable; throws when the resource folder is unknown.
  std::function<std::vector<std::filesystem::path>()> engine_candidates;
  // Optional: set in embedded mode so setup hands the ports over instead of probing our own engine.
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

  void install_daemon_service(const std::filesystem::path& executable, EventSink* events);
  // Answers the error text rather than throwing: true for running and stopped.
  bool is_service_installed();
  bool is_daemon_healthy();
  void set_handover(EngineHandover* handover) { parts_.handover = handover; }

 private:
  std::unique_ptr<ServiceManager> manager();
  void setup_flow(EventSink& events);

  ServiceControlParts parts_;
};

}  // namespace pelorin::desktop
