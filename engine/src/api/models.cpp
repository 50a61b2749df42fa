/*
 * Builds the JSON bodies the REST handlers send, using ordered_json so that keys come out in the
 * order they were inserted. The message list is different: it is written straight into body chunks
 * as text, one record at a time, and never held as one JSON tree.
 */
#include "api/models.h"

#include "api/body_chunks.h"
#include "queue/record_json.h"

namespace pelorin::api {

using nlohmann::ordered_json;

ordered_json ready_response(std::string_view status,
                            const std::map<std::string, std::string>& checks) {
  ordered_json checks_json = ordered_json::object();
  // std::map iterates in key order, which is what makes the checks alphabetical.
  for (const auto& [name, value] : checks) checks_json[name] = value;
  return ordered_json{{"status", status}, {"checks", std::move(checks_json)}};
}

std::vector<std::string> list_messages_body(std::vector<queue::QueuedMessage> page,
                                            std::uint64_t total, std::uint64_t limit,
                                            std::uint64_t offset) {
  BodyChunks body;
  body.append(R"({"messages":[)");
  std::string record;  // one record's JSON at a time; its room grows to the largest one's
  for (std::size_t i = 0; i < page.size(); ++i) {
    record.clear();
    // A comma before every record but the first keeps the array valid for an empty or
    // single-record page.
    if (i != 0) record += ',';
    // The record is moved out of `page`, so its memory is given up as soon as its text is written.
    queue::append_json_text(record, std::move(page[i]));
    body.append(record);
  }
  body.append(R"(],"total":)" + std::to_string(total) + R"(,"limit":)" + std::to_string(limit) +
              R"(,"offset":)" + std::to_string(offset) + "}");
  return std::move(body).take();
}

ordered_json message_action_response(std::string_view id, std::string_view state,
                                     std::string_view message) {
  return ordered_json{{"id", id}, {"state", state}, {"message", message}};
}

ordered_json stats_response(const queue::QueueStats& stats) {
  ordered_json counts = ordered_json::object();
  // Keys follow the order of kMessageStates, each mapped through label(); the count is
  // stats[state].
  for (auto state : queue::kMessageStates) counts[std::string(label(state))] = stats[state];
  return ordered_json{{"queue", std::move(counts)}};
}

ordered_json clear_messages_response(std::uint64_t cleared) {
  return ordered_json{
      {"cleared", cleared},
      {"message", "Successfully cleared " + std::to_string(cleared) + " messages from queue"}};
}

}  // namespace pelorin::api
