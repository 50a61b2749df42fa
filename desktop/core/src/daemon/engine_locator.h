#pragma once
// Finds the standalone engine executable that the background service runs.
#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::desktop {

// The two places, in order: a sidecar folder next to the resources, then beside our own
// executable. Joined without normalising (the ".." stay, as the error text shows them).
std::vector<std::filesystem::path> engine_candidates(const std::filesystem::path& resource_dir,
                                                     const std::filesystem::path& executable_dir);

// The platform's name for the sidecar (pelorin-<cpu>-<os>), e.g. pelorin-x86_64-unknown-linux-gnu.
std::string sidecar_name();

struct EngineLookup {
  std::filesystem::path executable;  // canonical; empty when error is set
  std::string error;
};

// The first candidate that exists, checked before it may become a login job: a regular,
// executable file, neither it nor its folder writable by group or others. When none exists:
// "Binary not found at:" and each candidate on its own line.
EngineLookup find_engine(const std::vector<std::filesystem::path>& candidates);

}  // namespace pelorin::desktop
