/*
 * Finds the per-user config and data folders. The home folder comes from HOME or else the password
 * database; below it, XDG variables apply on Linux and Application Support on macOS.
 */
#include "service/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pelorin::service {
namespace {

constexpr const char* kAppName = "pelorin";

std::optional<std::filesystem::path> home_dir() {
  // A relative or empty HOME is ignored, and the password entry's home folder is tried instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

#ifndef __APPLE__
// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* variable, const std::filesystem::path& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  return fallback;
}
#endif

}  // namespace

std::optional<UserDirs> find_user_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
#ifdef __APPLE__
  auto dir = *home / "Library" / "Application Support" / kAppName;
  return UserDirs{dir, dir};
#else
  // For example, HOME=/home/a with XDG_DATA_HOME unset gives data_dir
  // /home/a/.local/share/pelorin.
  return UserDirs{xdg_dir("XDG_CONFIG_HOME", *home / ".config") / kAppName,
                  xdg_dir("XDG_DATA_HOME", *home / ".local" / "share") / kAppName};
#endif
}

}  // namespace pelorin::service
