/*
 * Builds an Engine, has the shutdown signal call its request_stop, waits until it stops, then
 * rethrows any start failure it recorded as an Error.
 */
#include "service/engine_run.h"

#include <chrono>

#include "common/error.h"
#include "service/engine.h"

namespace pelorin::service {
namespace {

void wait_until_stopped(Engine& engine) {
  // Waits in one-hour steps; no deadline ever ends the wait.
  while (!engine.wait_stopped(std::chrono::hours(1))) {
  }
}

}  // namespace

void run_pelorin_service(const config::Config& config, ShutdownSignal shutdown) {
  Engine engine(config);
  auto forward = shutdown.on_fire([&engine] { engine.request_stop(); });
  wait_until_stopped(engine);
  if (auto failure = engine.start_failure(); !failure.empty()) throw Error(failure);
}

}  // namespace pelorin::service
