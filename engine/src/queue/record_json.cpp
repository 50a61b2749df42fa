#include "queue/record_json.h"

namespace pelorin::queue {

nlohmann::ordered_json to_json(const QueuedMessage& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = r.id;
  out["content"] = r.content;
  out["state"] = to_string(r.state);
  out["attempts"] = r.attempts;
  out["max_attempts"] = r.max_attempts;
  out["next_retry"] =
      r.next_retry ? nlohmann::ordered_json(format_timestamp(*r.next_retry)) : nullptr;
  out["priority"] = to_string(r.priority);
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["source_type"] = to_string(r.source.source_type);
  source["details"] = r.source.details;
  out["source"] = std::move(source);
  out["created_at"] = format_timestamp(r.created_at);
  out["updated_at"] = format_timestamp(r.updated_at);
  out["last_error"] = r.last_error ? nlohmann::ordered_json(*r.last_error) : nullptr;
  return out;
}

std::string to_json_text(const QueuedMessage& record) {
  // Stored texts are valid UTF-8; `replace` only guards a record built in memory.
  return to_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pelorin::queue
