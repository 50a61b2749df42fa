/*
 * Connects the page's commands to an embedded Pelorin service. start launches that service on a
 * thread of its own and reports its progress through the emit_event hook. invoke decides which
 * commands a page may run and answers them, and stop_engine stops the service if it is present.
 * The service handle lives in a shared State under a mutex, because the start-up thread writes it
 * while the GUI and task threads read it.
 */
#include "app/shell_link.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "config/json_form.h"
#include "service/embedded_service.h"

namespace pelorin::desktop::app {

// The State is held by shared_ptr and copied into the start-up thread, so it outlives the
// ShellLink for as long as that thread still runs.
struct ShellLink::State {
  Hooks hooks;
  std::mutex mutex;
  std::optional<service::EmbeddedPelorinService> service;
  bool recorded = false;
  std::thread startup;
};

ShellLink::ShellLink(Hooks hooks) : state_(std::make_shared<State>()) { state_->hooks = std::move(hooks); }

ShellLink::~ShellLink() {
  // A start-up thread still running is detached rather than joined, so destruction does not wait
  // for it.
  if (state_->startup.joinable()) state_->startup.detach();
}

std::string ShellLink::service_mode() const { return "embedded"; }

void ShellLink::start() {
  state_->startup = std::thread([state = state_] {
    // The thread waits 200 ms before the first event is emitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state->hooks.emit_event("service:starting", nlohmann::json("Starting embedded Pelorin service...").dump());
    try {
      auto service = service::EmbeddedPelorinService::create();
      service.start();
      // The lock is taken only after start succeeds, so the service is stored only once it is
      // running.
      std::lock_guard lock(state->mutex);
      state->service.emplace(std::move(service));
      state->recorded = true;
      std::printf("✅ Embedded Pelorin service started\n");
      std::fflush(stdout);
      state->hooks.emit_event("service:ready", nlohmann::json("Embedded service started").dump());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "❌ Failed to start embedded service: %s\n", error.what());
      state->hooks.emit_event("service:error", nlohmann::json(error.what()).dump());
      state->hooks.show_error("Pelorin Service Error", std::string("Failed to start embedded service: ") + error.what());
    }
  });
}

void ShellLink::invoke(const Invocation& invocation, Reply reply) {
  const std::string& name = invocation.command;
  // Every command is refused unless the call comes from the built-in interface in the window
  // labelled "main".
  if (!invocation.local_content || invocation.window_label != "main") {
    reply(false, "Command " + name + " not allowed: the page is not the built-in interface");
    return;
  }
  if (name.starts_with("plugin:")) {
    // The restart is handed to the hook without a reply.
    if (name == "plugin:process|restart") {
      state_->hooks.restart();
      return;
    }
    reply(false, "Command " + name + " not allowed by ACL");
    return;
  }
  // These three answers are fixed JSON values and never depend on the service.
  if (name == "get_runtime_config") return reply(true, R"({"pelorin_api_url":""})");
  if (name == "get_service_mode") return reply(true, nlohmann::json(service_mode()).dump());
  if (name == "get_lan_ip") return reply(true, "null");
  if (name == "get_pelorin_configuration") {
    std::lock_guard lock(state_->mutex);
    // Until start-up has stored the service, this command is refused.
    if (!state_->service) return reply(false, "state not managed for field `service` on command `get_pelorin_configuration`");
    return reply(true, config::to_ipc_json(state_->service->engine_config()).dump());
  }
  reply(false, "Command " + name + " not found");
}

bool ShellLink::stop_engine(std::chrono::seconds) {
  std::lock_guard lock(state_->mutex);
  // A service that never started counts as already stopped.
  if (!state_->service) return true;
  return state_->service->stop();
}

}  // namespace pelorin::desktop::app
