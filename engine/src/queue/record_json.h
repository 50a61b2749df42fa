#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "queue/queued_message.h"

namespace pelorin::queue {

// The JSON form of a record, keys in field order ("id", "content", "state", ...); variant
// names keep their capitalisation, absent optionals are null.
nlohmann::ordered_json to_json(const QueuedMessage& record);

// The same object written compactly.
std::string to_json_text(const QueuedMessage& record);

}  // namespace pelorin::queue
