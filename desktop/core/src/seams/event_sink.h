#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace pelorin::desktop {

// Events to every listener of the page ("service:ready", "tray:install_service_requested",
// "update-download-progress"). The payload is any JSON value; null when an event has none.
// Never throws: a failed emission is the sink's own business and is dropped. Safe from any
// thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace pelorin::desktop
