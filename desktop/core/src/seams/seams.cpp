/*
 * Implements the simple seams. SteadyClock passes through to std::chrono. StdConsole writes
 * escaped whole lines, with one mutex shared by its output and error streams so lines from
 * different threads never mix. UnavailableDaemonControl throws an Error from every operation
 * except service_api_url.
 */
#include <cstdio>
#include <thread>

#include "common/error.h"
#include "common/log_text.h"
#include "engine_address/engine_address.h"
#include "seams/clock.h"
#include "seams/daemon_control.h"
#include "seams/std_console.h"

namespace pelorin::desktop {

Clock::time_point SteadyClock::now() const {
  return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

namespace {
// The line is cut and escaped by log::line_text before writing, then ended and flushed, so each
// line shows at once even when the stream is buffered.
void write_line(std::FILE* stream, std::string_view line) {
  const auto shown = log::line_text(line);
  std::fwrite(shown.data(), 1, shown.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void StdConsole::print(std::string_view line) {
  std::lock_guard lock(mutex_);
  write_line(stdout, line);
}

void StdConsole::eprint(std::string_view line) {
  std::lock_guard lock(mutex_);
  write_line(stderr, line);
}

namespace {
// Marking this [[noreturn]] lets check_service_status, which returns a value, end without a return
// statement.
[[noreturn]] void unavailable(const char* prefix) {
  throw Error(std::string(prefix) + "no service manager on this system");
}
}  // namespace

ServiceStatus UnavailableDaemonControl::check_service_status() {
  unavailable("Failed to check service status: Failed to detect service manager: ");
}
void UnavailableDaemonControl::setup_daemon_service(EventSink&) {
  unavailable("Failed to detect service manager: ");
}
void UnavailableDaemonControl::start_daemon_service(EventSink*) {
  unavailable("Failed to detect service manager: ");
}
void UnavailableDaemonControl::stop_daemon_service() {
  unavailable("Failed to detect service manager: ");
}
void UnavailableDaemonControl::uninstall_daemon_service() {
  unavailable("Failed to detect service manager: ");
}
// Fails straight away, with the same text a real timeout gives, without probing anything.
void UnavailableDaemonControl::wait_for_daemon_healthy(EventSink*) {
  throw Error("Service failed to become healthy within 10 seconds");
}
// Still returns an address, kDefaultApiUrl, because nothing here can be asked for the configured
// one.
std::string UnavailableDaemonControl::service_api_url() {
  return std::string(kDefaultApiUrl);
}

}  // namespace pelorin::desktop
