#pragma once

#include <filesystem>

namespace pelorin::watcher {

// Both moves go into `folder` only when it is a real folder: it is opened without following a
// symbolic link (one in its place is refused with "{folder} is a symbolic link, not a folder")
// and the file is renamed relative to that handle, so nothing lands outside the inbox.

// Moves `from` into `folder` under its own file name, replacing a file of that name there.
// Throws pelorin::Error with the operating system's message.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& folder);

// Moves `from` into `folder` without ever replacing what is there: when the name is taken,
// the newcomer gets a unique name that keeps the original one recognisable
// ("a.hl7" -> "a-20250203090507-1f2e3d4c.hl7"). Gives the path it was moved to.
// Throws pelorin::Error with the operating system's message.
std::filesystem::path move_keeping_both(const std::filesystem::path& from,
                                        const std::filesystem::path& folder);

}  // namespace pelorin::watcher
