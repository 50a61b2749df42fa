#pragma once

// Internal to the config module: the writers' refusal of texts that no form can carry.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin::config {

// Throws pelorin::Error "path contains invalid UTF-8 characters" unless the path is UTF-8.
std::string checked_path_text(const std::filesystem::path& path);
// Throws pelorin::Error "text contains invalid UTF-8 characters" unless the text is UTF-8.
const std::string& checked_text(const std::string& text);

}  // namespace pelorin::config
