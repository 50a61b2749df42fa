#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::config {

// What Config::load reads and which single keys it replaces afterwards. Each member left
// empty keeps the loaded value. Config::load applies them in the order declared here.
// (Every member has an initialiser, so callers may name only those they set:
// `Config::load({.config_path = file, .redb_data_dir = queue_dir})`.)
struct ConfigOverrides {
  // The YAML file to read; none starts from the defaults.
  std::optional<std::filesystem::path> config_path{};

  std::optional<std::uint16_t> tcp_port{};
  std::optional<bool> tcp_enabled{};
  // Also switches the watcher on; an explicit watcher_enabled below still wins.
  std::optional<std::filesystem::path> watcher_directory{};
  std::optional<bool> watcher_enabled{};
  std::optional<std::size_t> workers_count{};
  std::optional<std::uint32_t> workers_max_attempts{};
  // Setting any of these seven creates msh_overrides when the file had none.
  std::optional<std::string> sending_application{};
  std::optional<std::string> sending_facility{};
  std::optional<std::string> receiving_application{};
  std::optional<std::string> receiving_facility{};
  std::optional<std::string> processing_id{};
  std::optional<bool> regenerate_timestamp{};
  std::optional<bool> regenerate_control_id{};
  std::optional<std::filesystem::path> redb_data_dir{};
  std::optional<std::uint64_t> redb_cache_size{};
  std::optional<bool> api_enabled{};
  std::optional<std::uint16_t> api_port{};
  std::optional<std::string> api_host{};
};

}  // namespace pelorin::config
