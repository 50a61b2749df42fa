#pragma once

#include <optional>
#include <vector>

#include "config/sections.h"

namespace pelorin::config {

struct ConfigOverrides;

// The whole engine configuration as one plain value. Built once (loaded or read from a JSON
// form), validated, then only read and copied. A value-initialised Config holds every default,
// no MSH overrides and no sinks (so it does not pass validate()).
struct Config {
  TcpConfig tcp;
  WatcherConfig watcher;
  std::optional<MshOverrides> msh_overrides;
  std::vector<SinkConfig> sinks;
  WorkerConfig workers;
  ApiConfig api;
  RedbConfig redb;

  bool operator==(const Config&) const = default;

  // Reads the YAML file named by the overrides (or starts from the defaults when none is
  // named), then applies the overrides. Does not validate. Throws pelorin::Error with the
  // operating system's message or the YAML reader's message, nothing added.
  static Config load(const ConfigOverrides& overrides);

  // Throws pelorin::Error carrying the first failing check's message.
  static void validate(const Config& config);
};

}  // namespace pelorin::config
