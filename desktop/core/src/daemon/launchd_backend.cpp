/*
 * Drives launchd through launchctl commands aimed at the user's gui/<uid> domain and the service
 * label, with the property list kept in the LaunchAgents folder. Loading means bootstrapping that
 * file, unloading means bootout, and status and loaded() both read `launchctl print`.
 */
#include "daemon/launchd_backend.h"

#include <system_error>

#include "common/error.h"
#include "daemon/job_files.h"
#include "daemon/process_runner.h"
#include "daemon/user_files.h"

namespace pelorin::desktop {

LaunchdBackend::LaunchdBackend(std::filesystem::path agents_folder, unsigned uid)
    : folder_(std::move(agents_folder)), uid_(uid) {}

std::filesystem::path LaunchdBackend::job_file() const {
  // For example <agents folder>/<label>.plist, which install writes and uninstall removes.
  return folder_ / (std::string(kServiceLabel) + ".plist");
}

std::string LaunchdBackend::domain() const {
  return "gui/" + std::to_string(uid_);
}
std::string LaunchdBackend::target() const {
  return domain() + "/" + kServiceLabel;
}

bool LaunchdBackend::loaded() {
  // print exits 0 only while the label is loaded; a failure to run it or a time-out also reads as
  // not loaded.
  return succeeded(run_process({"launchctl", "print", target()}));
}

void LaunchdBackend::load() {
  run_checked({"launchctl", "bootstrap", domain(), job_file().string()});
}

void LaunchdBackend::install(const std::filesystem::path& executable) {
  std::error_code ec;
  // An existing job is booted out first so that bootstrap reads the rewritten file; the result is
  // ignored because the job may not be loaded.
  if (std::filesystem::exists(job_file(), ec)) run_process({"launchctl", "bootout", target()});
  write_job_file(job_file(), launchd_plist(executable.string()));
  load();
}

void LaunchdBackend::uninstall() {
  // The bootout result is ignored so the file is removed even when the job was not loaded.
  run_process({"launchctl", "bootout", target()});
  remove_job_file(job_file());
}

void LaunchdBackend::start() {
  if (!loaded()) {
    std::error_code ec;
    if (!std::filesystem::exists(job_file(), ec))
      throw Error("Service " + std::string(kServiceLabel) + " is not installed");
    load();
  }
  run_checked({"launchctl", "kickstart", target()});
}

void LaunchdBackend::stop() {
  run_checked({"launchctl", "bootout", target()});
}

AgentState LaunchdBackend::status() {
  const auto result = run_process({"launchctl", "print", target()});
  if (const auto* error = std::get_if<std::string>(&result)) throw Error(*error);
  const auto& output = std::get<ProcessOutput>(result);
  if (output.timed_out) throw Error(command_failure(output));
  // Exit 0 means the job is loaded; it counts as running only when the print output shows "state =
  // running".
  if (output.exit_code == 0)
    return output.out.find("state = running") != std::string::npos ? AgentState::Running
                                                                   : AgentState::Stopped;
  std::error_code ec;
  // A non-zero exit means the job is not loaded; an existing file then still counts as installed
  // but stopped.
  return std::filesystem::exists(job_file(), ec) ? AgentState::Stopped : AgentState::NotInstalled;
}

}  // namespace pelorin::desktop
