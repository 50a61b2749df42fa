#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "queue/queued_message.h"

namespace pelorin::queue {

// The JSON form of a record, keys in field order ("id", "content", "state", ...); variant
// names keep their capitalisation, absent optionals are null. A caller that gives up the record
// (std::move) spares a copy of its texts.
nlohmann::ordered_json to_json(QueuedMessage record);

// The same object written compactly.
std::string to_json_text(QueuedMessage record);

// Writes to_json_text(record) at the end of `out`, without a text of its own in between.
void append_json_text(std::string& out, QueuedMessage record);

}  // namespace pelorin::queue
