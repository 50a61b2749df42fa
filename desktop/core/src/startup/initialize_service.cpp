#include "startup/initialize_service.h"

#include "common/error.h"
#include "common/log_text.h"
#include "engine_slot/engine_slot.h"
#include "seams/clock.h"
#include "seams/console.h"
#include "seams/daemon_control.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "service/embedded_service.h"
#include "startup/late_failure_reporter.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;

// The error's message and, for our own errors, its chain of causes.
std::string debug_form(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return "Error { " + error->describe() + " }";
  return std::string("Error { ") + e.what() + " }";
}

// A start that ended before Ready: the console lines, an empty slot, the event and the dialog.
void report_start_failure(StartupServices& s, const std::string& line, const std::exception& e,
                          const std::string& message, const std::string& title) {
  s.console.eprint(line + e.what());
  s.console.eprint("   Error details: " + debug_form(e));
  s.slot.store(nullptr);
  s.events.emit("service:error", message);
  s.dialogs.message(title, message, DialogKind::Error);
}

void start_embedded(StartupServices& s) {
  s.console.print("🚀 Starting Pelorin in embedded mode");
  s.events.emit("service:starting", "Starting embedded Pelorin service...");

  std::unique_ptr<service::EmbeddedPelorinService> host;
  s.slot.set_starting(true);
  try {
    host = std::make_unique<service::EmbeddedPelorinService>(
        service::EmbeddedPelorinService::create());
  } catch (const std::exception& e) {
    report_start_failure(s, "❌ Failed to initialize embedded service: ", e,
                         initialization_error_message(e.what()), "Pelorin Initialization Error");
    return;
  }
  s.console.print("✅ Embedded service initialized, starting components...");

  auto late = std::make_shared<LateFailureReporter>(s.console, s.events);
  host->on_failure([late](const std::string& error) { late->failed(error); });
  try {
    host->start();  // returns once the engine is Ready
  } catch (const std::exception& e) {
    host.reset();  // holds no run: a failed start takes down what it had started
    report_start_failure(s, "❌ Failed to start embedded service: ", e,
                         start_error_message(e.what()), "Pelorin Service Error");
    return;
  }
  // Stored before "service:ready" (and, empty, before "service:error"), so a command the page
  // sends on either event finds it rather than the missing-state refusal.
  s.slot.store(std::move(host));
  s.console.print("✅ Embedded Pelorin service started successfully");
  s.events.emit("service:ready", "Embedded Pelorin service is ready!");
  late->ready();
}

void connect_external(StartupServices& s) {
  s.console.print("🚀 Connecting to external Pelorin service");
  s.events.emit("service:starting", "Connecting to external Pelorin service...");
  try {
    s.daemon.wait_for_daemon_healthy(&s.events);
    s.console.print("✅ Connected to external Pelorin service");
    s.events.emit("service:ready", "Connected to external Pelorin service!");
  } catch (const std::exception& e) {
    s.console.eprint("External Pelorin service not healthy: " + log::bounded(e.what()));
    s.events.emit("service:error", std::string("External service not healthy: ") + e.what());
  }
  s.slot.store(nullptr, s.daemon.service_api_url());
}

}  // namespace

std::string initialization_error_message(const std::string& error) {
  return "Failed to initialize embedded service: " + error +
         "\n\nPlease check:\n"
         "- Application has permission to create directories\n"
         "- User profile directory is accessible\n"
         "- Configuration file syntax is correct";
}

std::string start_error_message(const std::string& error) {
  return "Failed to start embedded service: " + error +
         "\n\nPlease check:\n"
         "- Directory permissions for config and data directories\n"
         "- Port 7700 (TCP) and 7888 (API) are not in use\n"
         // Deliberate: the product's own checklist, Windows line included, word for word.
         "- Windows Firewall is not blocking the application\n"
         "- Sufficient disk space is available";
}

void initialize_service(StartupServices services, ServiceMode mode) {
  services.clock.sleep_for(200ms);
  try {
    if (mode == ServiceMode::Embedded) {
      start_embedded(services);
    } else {
      connect_external(services);
    }
  } catch (...) {
    services.slot.store(nullptr);  // whatever happened, commands get an answer
    throw;
  }
}

}  // namespace pelorin::desktop
