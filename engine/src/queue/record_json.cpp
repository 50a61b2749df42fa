#include "queue/record_json.h"

#include <cstddef>

namespace pelorin::queue {
namespace {

// Room for the keys, punctuation, numbers, names and timestamps around a record's texts.
constexpr std::size_t kJsonFrame = 320;

// About how many bytes the compact JSON of `r` takes: room to reserve, not a limit.
std::size_t json_text_size_hint(const QueuedMessage& r) {
  const std::size_t texts = r.id.size() + r.content.size() + r.source.details.size() +
                            (r.last_error ? r.last_error->size() : 0);
  // An eighth more for escapes: an HL7 text escapes one carriage return per segment.
  return texts + texts / 8 + kJsonFrame;
}

}  // namespace

nlohmann::ordered_json to_json(QueuedMessage r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = std::move(r.id);
  out["content"] = std::move(r.content);
  out["state"] = to_string(r.state);
  out["attempts"] = r.attempts;
  out["max_attempts"] = r.max_attempts;
  out["next_retry"] =
      r.next_retry ? nlohmann::ordered_json(format_timestamp(*r.next_retry)) : nullptr;
  out["priority"] = to_string(r.priority);
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["source_type"] = to_string(r.source.source_type);
  source["details"] = std::move(r.source.details);
  out["source"] = std::move(source);
  out["created_at"] = format_timestamp(r.created_at);
  out["updated_at"] = format_timestamp(r.updated_at);
  out["last_error"] = r.last_error ? nlohmann::ordered_json(std::move(*r.last_error)) : nullptr;
  return out;
}

std::string to_json_text(QueuedMessage record) {
  // Room reserved up front: growing by doubling would hold a large record's JSON twice.
  std::string out;
  out.reserve(json_text_size_hint(record));
  append_json_text(out, std::move(record));
  return out;
}

void append_json_text(std::string& out, QueuedMessage record) {
  const auto json = to_json(std::move(record));
  // What dump() does, but into `out`: dump() would grow a string of its own by doubling and
  // leave it to be copied. Stored texts are valid UTF-8; `replace` only guards a record built
  // in memory.
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(
      nlohmann::detail::output_adapter<char>(out), ' ',
      nlohmann::ordered_json::error_handler_t::replace);
  writer.dump(json, false, false, 0);
}

}  // namespace pelorin::queue
