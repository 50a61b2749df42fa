#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelorin::service {

// True when a TCP listener can be bound to host:port right now (the socket is closed at once).
// A host that does not resolve counts as not available.
bool is_port_available(const std::string& host, std::uint16_t port);

// Succeeds when `dir` exists and a file can be written in it (a new probe file of a unique
// name beginning ".pelorin_access_test", never opened through a link, removed at once);
// otherwise throws pelorin::Error naming the directory.
void validate_directory_access(const std::filesystem::path& dir);

}  // namespace pelorin::service
