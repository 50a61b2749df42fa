#include "daemon/engine_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pelorin::desktop {
namespace {

std::string check_candidate(const std::filesystem::path& canonical) {
  struct stat file {};
  if (::stat(canonical.c_str(), &file) != 0) return std::strerror(errno);
  if (!S_ISREG(file.st_mode)) return "not a regular file";
  if (::access(canonical.c_str(), X_OK) != 0) return "not executable";
  if (file.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  struct stat folder {};
  if (::stat(canonical.parent_path().c_str(), &folder) != 0) return std::strerror(errno);
  if (folder.st_mode & (S_IWGRP | S_IWOTH)) return "its folder is writable by group or others";
  return {};
}

}  // namespace

std::vector<std::filesystem::path> engine_candidates(const std::filesystem::path& resource_dir,
                                                     const std::filesystem::path& executable_dir) {
  return {resource_dir / ".." / ".." / "binaries" / sidecar_name(), executable_dir / "pelorin"};
}

std::string sidecar_name() {
#if defined(__aarch64__)
  const std::string cpu = "aarch64";
#else
  const std::string cpu = "x86_64";
#endif
#if defined(__APPLE__)
  return "pelorin-" + cpu + "-apple-darwin";
#else
  return "pelorin-" + cpu + "-unknown-linux-gnu";
#endif
}

EngineLookup find_engine(const std::vector<std::filesystem::path>& candidates) {
  std::string refusal;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) continue;
    const auto canonical = std::filesystem::canonical(candidate, ec);
    if (ec) {
      if (refusal.empty()) refusal = "Refusing to install " + candidate.string() + ": " + ec.message();
      continue;
    }
    if (auto problem = check_candidate(canonical); !problem.empty()) {
      if (refusal.empty()) refusal = "Refusing to install " + canonical.string() + ": " + problem;
      continue;
    }
    return {canonical, {}};
  }
  if (!refusal.empty()) return {{}, refusal};
  std::string text = "Binary not found at:";
  for (const auto& candidate : candidates) text += "\n  " + candidate.string();
  return {{}, text};
}

}  // namespace pelorin::desktop
