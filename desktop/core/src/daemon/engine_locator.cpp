/*
 * Builds the ordered list of places where the engine executable may sit, and picks the first one
 * that exists and passes ownership and permission checks on the file and on every folder above it
 * up to the root. find_engine walks the output of engine_candidates and resolves each entry to its
 * canonical path. It then hands that path to check_candidate, which calls check_folder for each
 * ancestor. Only the first refusal reason is kept, and the full candidate list is reported only
 * when no candidate exists at all.
 */
#include "daemon/engine_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pelorin::desktop {
namespace {

// The effective user or root (uid 0) is accepted as owner; any other uid fails, for the file and
// for each folder alike.
bool owned_by_us_or_root(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

bool writable_by_others(const struct stat& info) {
  // Only the group-write and other-write bits count; the owner's own write bit and all read and
  // execute bits are ignored.
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why a folder on the way to the executable cannot be trusted; empty when it can.
std::string check_folder(const std::filesystem::path& folder, bool immediate) {
  struct stat info {};
  // A folder that cannot be stat'ed yields its path and the system error text, and that ends the
  // walk in check_candidate.
  if (::stat(folder.c_str(), &info) != 0) return folder.string() + ": " + std::strerror(errno);
  // Only the executable's own folder is called "its folder"; higher folders are named by full
  // path, as in "/opt is writable by group or others".
  const std::string name = immediate ? "its folder" : folder.string();
  if (!owned_by_us_or_root(info)) return name + " is owned by another user";
  if (writable_by_others(info)) return name + " is writable by group or others";
  return {};
}

std::string check_candidate(const std::filesystem::path& canonical) {
  struct stat file {};
  // The checks run in order and the first one that fails supplies the reason text.
  if (::stat(canonical.c_str(), &file) != 0) return std::strerror(errno);
  if (!S_ISREG(file.st_mode)) return "not a regular file";
  if (::access(canonical.c_str(), X_OK) != 0) return "not executable";
  if (!owned_by_us_or_root(file)) return "owned by another user";
  if (writable_by_others(file)) return "writable by group or others";
  // For /home/u/app/pelorin the walk checks /home/u/app as "its folder", then /home/u, /home and
  // /, and stops at the root path.
  bool immediate = true;
  for (auto folder = canonical.parent_path();; folder = folder.parent_path()) {
    if (auto problem = check_folder(folder, immediate); !problem.empty()) return problem;
    immediate = false;
    if (folder == folder.root_path()) return {};
  }
}

}  // namespace

std::vector<std::filesystem::path> engine_candidates(
    [[maybe_unused]] const std::filesystem::path& resource_dir,
    const std::filesystem::path& executable_dir) {
#if defined(__APPLE__)
#if defined(__aarch64__)
  const std::string sidecar = "pelorin-aarch64-apple-darwin";
#else
  const std::string sidecar = "pelorin-x86_64-apple-darwin";
#endif
  return {resource_dir / ".." / ".." / "binaries" / sidecar, executable_dir / "pelorin"};
#else
  return {executable_dir / "pelorin"};
#endif
}

EngineLookup find_engine(const std::vector<std::filesystem::path>& candidates) {
  std::string refusal;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // symlink_status counts a dangling link as present, so it reaches canonical and becomes a
    // refusal rather than "not found"; an error here reads as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) continue;
    const auto canonical = std::filesystem::canonical(candidate, ec);
    if (ec) {
      // Only the first refusal is kept, even if a later candidate fails for another reason.
      if (refusal.empty())
        refusal = "Refusing to install " + candidate.string() + ": " + ec.message();
      continue;
    }
    if (auto problem = check_candidate(canonical); !problem.empty()) {
      if (refusal.empty()) refusal = "Refusing to install " + canonical.string() + ": " + problem;
      continue;
    }
    return {canonical, {}};
  }
  // A refusal takes precedence over "not found": if any candidate existed but failed, its reason
  // is what the caller sees.
  if (!refusal.empty()) return {{}, refusal};
  std::string text = "Binary not found at:";
  for (const auto& candidate : candidates) text += "\n  " + candidate.string();
  return {{}, text};
}

}  // namespace pelorin::desktop
