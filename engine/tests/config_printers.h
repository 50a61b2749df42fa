#pragma once

// Lets gtest show a configuration in failure messages as its IPC JSON text.

#include <nlohmann/json.hpp>
#include <ostream>

#include "config/config.h"
#include "config/json_form.h"

namespace pelorin::config {

inline void PrintTo(const Config& config, std::ostream* out) {
  try {
    *out << to_ipc_json(config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    *out << "(unprintable configuration: " << e.what() << ")";
  }
}

inline void PrintTo(const SinkConfig& sink, std::ostream* out) {
  const SinkConfig::Webhook& w = std::get<SinkConfig::Webhook>(sink.kind);
  *out << "webhook{url=" << w.url << ", secret=" << w.secret.value_or("(none)")
       << ", timeout=" << w.timeout << "}";
}

}  // namespace pelorin::config
