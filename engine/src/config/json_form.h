#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/config.h"

namespace pelorin::config {

// The IPC form, exchanged with the settings page: every key, objects keyed in byte order,
// webhook secrets in clear (the page sends them back on save).
nlohmann::json to_ipc_json(const Config& config);

// The REST form served at GET /api/config: every key in layout order, every webhook `secret`
// null whether or not one is configured, and credentials inside webhook URLs masked
// (masked_url.h).
nlohmann::ordered_json to_rest_json(const Config& config);
// The REST form as compact JSON text.
std::string to_rest_json_text(const Config& config);

// Reads either JSON form (key order carries no meaning). Throws pelorin::Error with the first
// fault, e.g. "missing field `tcp`"; JSON messages carry no path or position.
Config from_json(const nlohmann::json& value);

}  // namespace pelorin::config
