/*
 * Drives a per-user systemd unit by running systemctl --user commands. Installing writes the unit
 * file, reloads the manager and enables the unit with an immediate start. Removing runs its
 * systemctl steps unchecked. Status is parsed from the properties systemctl prints. The path and
 * environment entries are refused when they hold control characters, before any of them is written
 * into the unit.
 */
#include "daemon/systemd_backend.h"

#include <system_error>

#include "common/error.h"
#include "daemon/job_files.h"
#include "daemon/process_runner.h"
#include "daemon/user_files.h"

namespace pelorin::desktop {
namespace {

// Every command targets the user's manager; for example {"start", unit} becomes systemctl --user
// start followed by the unit name.
std::vector<std::string> systemctl(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args);
  return argv;
}

bool has_control_character(const std::string& text) {
  // Reading bytes as unsigned char keeps UTF-8 bytes of 0x80 and up from turning negative and
  // being refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

SystemdBackend::SystemdBackend(std::filesystem::path units_folder,
                               std::vector<std::string> environment)
    : folder_(std::move(units_folder)), environment_(std::move(environment)) {}

std::string SystemdBackend::unit_name() {
  return std::string(kServiceLabel) + ".service";
}

std::filesystem::path SystemdBackend::job_file() const {
  return folder_ / unit_name();
}

void SystemdBackend::install(const std::filesystem::path& executable) {
  if (has_control_character(executable.string()))
    throw Error("The executable's path contains control characters: " + executable.string());
  for (const auto& assignment : environment_)
    if (has_control_character(assignment))
      throw Error("The service's environment contains control characters: " + assignment);
  std::error_code ec;
  // A unit already on disk is stopped before its file is rewritten; this stop is unchecked because
  // the unit may not be loaded.
  if (std::filesystem::exists(job_file(), ec)) run_process(systemctl({"stop", unit_name()}));
  write_job_file(job_file(), systemd_unit(executable.string(), environment_));
  // The reload has to come before enable, so that the manager reads the newly written file.
  run_checked(systemctl({"daemon-reload"}));
  run_checked(systemctl({"enable", "--now", unit_name()}));
}

// The systemctl steps are unchecked, so a unit the manager no longer knows still has its file
// removed; only that removal throws.
void SystemdBackend::uninstall() {
  run_process(systemctl({"disable", "--now", unit_name()}));
  remove_job_file(job_file());
  run_process(systemctl({"daemon-reload"}));
}

void SystemdBackend::start() {
  run_checked(systemctl({"start", unit_name()}));
}

void SystemdBackend::stop() {
  run_checked(systemctl({"stop", unit_name()}));
}

AgentState SystemdBackend::status() {
  const auto out = run_checked(systemctl({"show", "--property=LoadState", "--property=ActiveState",
                                          unit_name()}))
                       .out;
  std::error_code ec;
  // A unit counts as known when LoadState is printed and is not not-found; an unknown unit whose
  // file is still on disk is reported Stopped, not NotInstalled.
  const bool known = out.find("LoadState=") != std::string::npos &&
                     out.find("LoadState=not-found") == std::string::npos;
  if (!known && !std::filesystem::exists(job_file(), ec)) return AgentState::NotInstalled;
  // A unit that is activating or reloading counts as Running, so one that was just started is not
  // shown as stopped; every other state gives Stopped.
  const bool active = out.find("ActiveState=active") != std::string::npos ||
                      out.find("ActiveState=activating") != std::string::npos ||
                      out.find("ActiveState=reloading") != std::string::npos;
  return active ? AgentState::Running : AgentState::Stopped;
}

}  // namespace pelorin::desktop
