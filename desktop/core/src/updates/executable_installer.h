#pragma once
// Puts a verified package in place of the running executable.
#include <filesystem>
#include <string_view>

namespace pelorin::desktop {

// The running program's own file (resolved, so a symlink's target is the one replaced).
std::filesystem::path own_executable();

// Replaces `target` by `content` in one rename: a temporary file beside it, written, given the
// old file's permissions, flushed, then renamed over it. A target or folder we may not write
// gives a clear error and leaves the target as it was; no privileged helper is ever asked.
// Throws pelorin::Error.
void replace_executable(const std::filesystem::path& target, std::string_view content);

}  // namespace pelorin::desktop
