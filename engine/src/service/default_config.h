#pragma once

#include <filesystem>
#include <string>

namespace pelorin::service {

// The commented config.yaml written on first start: the MLLP listener on 0.0.0.0:7700, the inbox
// watcher on `inbox_dir`, 2 workers, the REST API on 127.0.0.1:7888 and one local webhook sink.
std::string default_config_yaml(const std::filesystem::path& inbox_dir);

}  // namespace pelorin::service
