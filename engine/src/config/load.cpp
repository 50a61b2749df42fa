/*
 * Builds the start-up configuration: the YAML file is read whole and parsed by from_yaml, or the
 * defaults are taken, and each override that is set then replaces one key. Overrides are applied
 * in a fixed order, which matters where two touch the same key. Nothing is validated here; errors
 * from reading or parsing propagate before any override is applied.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "config/overrides.h"
#include "config/yaml_form.h"

namespace pelorin::config {
namespace {

// Deleter for unique_ptr, so the file is closed on every exit from read_file, including throws.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file; a failure is the operating system's own message.
std::string read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Error(std::strerror(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read means end of file or an error: a 20000-byte file takes 16384 then 3616 bytes,
    // and a 16384-byte file needs a second read returning 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) throw Error(std::strerror(errno));
  return text;
}

// Copies only a set value; T and U may differ as long as T assigns to U.
template <class T, class U>
void apply(const std::optional<T>& value, U& target) {
  if (value) target = *value;
}

}  // namespace

Config Config::load(const ConfigOverrides& overrides) {
  Config config = overrides.config_path ? from_yaml(read_file(*overrides.config_path)) : Config{};

  apply(overrides.tcp_port, config.tcp.port);
  apply(overrides.tcp_enabled, config.tcp.enabled);
  // The directory switches the watcher on before watcher_enabled is applied, so an explicit false
  // still turns it off.
  if (overrides.watcher_directory) {
    config.watcher.directory = *overrides.watcher_directory;
    config.watcher.enabled = true;
  }
  apply(overrides.watcher_enabled, config.watcher.enabled);
  apply(overrides.workers_count, config.workers.count);
  apply(overrides.workers_max_attempts, config.workers.max_attempts);

  const bool any_msh = overrides.sending_application || overrides.sending_facility ||
                       overrides.receiving_application || overrides.receiving_facility ||
                       overrides.processing_id || overrides.regenerate_timestamp ||
                       overrides.regenerate_control_id;
  if (any_msh) {
    // Keeps the file's section when present, so fields not overridden keep its values; otherwise
    // starts from a value-initialised one.
    MshOverrides& msh =
        config.msh_overrides ? *config.msh_overrides : config.msh_overrides.emplace();
    if (overrides.sending_application) msh.sending_application = overrides.sending_application;
    if (overrides.sending_facility) msh.sending_facility = overrides.sending_facility;
    if (overrides.receiving_application) {
      msh.receiving_application = overrides.receiving_application;
    }
    if (overrides.receiving_facility) msh.receiving_facility = overrides.receiving_facility;
    if (overrides.processing_id) msh.processing_id = overrides.processing_id;
    apply(overrides.regenerate_timestamp, msh.regenerate_timestamp);
    apply(overrides.regenerate_control_id, msh.regenerate_control_id);
  }

  if (overrides.redb_data_dir) config.redb.data_dir = *overrides.redb_data_dir;
  apply(overrides.redb_cache_size, config.redb.cache_size);
  apply(overrides.api_enabled, config.api.enabled);
  apply(overrides.api_port, config.api.port);
  apply(overrides.api_host, config.api.host);
  return config;
}

}  // namespace pelorin::config
