#pragma once

#include <string>

namespace pelorin::desktop {

class EventSink;

// The background service as the shell sees it: installed (known to the service manager) and
// running (installed and answering its health probe).
struct ServiceStatus {
  bool installed = false;
  bool running = false;
};

// The background-service operations that the shell's flows (mode detection, start-up task,
// menu actions, commands) use, each answering nothing or throwing pelorin::Error whose what()
// is the whole text for the user ("Failed to start service: {e}"). Built on a ServiceManager
// and a HealthProbe. Where an operation takes an EventSink it emits its "service:" progress
// events there; with nullptr it emits nothing.
class DaemonControl {
 public:
  virtual ~DaemonControl() = default;
  // installed from the service manager; running only when installed (then one probe).
  virtual ServiceStatus check_service_status() = 0;
  // From any state to installed, started and healthy ("service:checking" ... "service:ready").
  // An install that does not end healthy is stopped and removed again.
  virtual void setup_daemon_service(EventSink& events) = 0;
  virtual void start_daemon_service(EventSink* events) = 0;
  virtual void stop_daemon_service() = 0;
  virtual void uninstall_daemon_service() = 0;
  // Up to 20 probes 500 ms apart; throws "Service failed to become healthy within 10 seconds",
  // or "{port} is held by another user" as soon as another user's listener holds one of the
  // service's ports ("API port 127.0.0.1:7888", "TCP port 0.0.0.0:7700").
  virtual void wait_for_daemon_healthy(EventSink* events) = 0;
  // The background service's REST address, "http://host:port", as its health is probed.
  virtual std::string service_api_url() = 0;
};

// For a system without a service manager: nothing is installed, so the shell runs embedded;
// every operation that would change something fails with `reason`.
class UnavailableDaemonControl final : public DaemonControl {
 public:
  ServiceStatus check_service_status() override;
  void setup_daemon_service(EventSink& events) override;
  void start_daemon_service(EventSink* events) override;
  void stop_daemon_service() override;
  void uninstall_daemon_service() override;
  void wait_for_daemon_healthy(EventSink* events) override;
  std::string service_api_url() override;
};

}  // namespace pelorin::desktop
