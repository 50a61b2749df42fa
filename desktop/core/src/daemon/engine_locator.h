#pragma once
// Finds the standalone engine executable that the background service runs.
#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::desktop {

// Where to look, in order. On Linux only beside our own executable: a file outside the
// installation could be anybody's. On macOS first a sidecar folder next to the resources,
// then inside the bundle beside our executable. Joined without normalising (the ".." stay, as
// the error text shows them).
std::vector<std::filesystem::path> engine_candidates(const std::filesystem::path& resource_dir,
                                                     const std::filesystem::path& executable_dir);

struct EngineLookup {
  std::filesystem::path executable;  // canonical; empty when error is set
  std::string error;
};

// The first candidate that exists, checked before it may become a login job: a regular,
// executable file owned by us or root and writable by nobody else, in folders that up to the
// root are all owned by us or root and writable by neither group nor others (anyone else who
// could write one of them could swap the program). When none exists: "Binary not found at:"
// and each candidate on its own line.
EngineLookup find_engine(const std::vector<std::filesystem::path>& candidates);

}  // namespace pelorin::desktop
