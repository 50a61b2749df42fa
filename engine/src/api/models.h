#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_stats.h"
#include "queue/queued_message.h"

// The JSON records the REST handlers answer with; keys in the order the clients read them.
namespace pelorin::api {

// {"status": ..., "checks": {...}}; checks in alphabetical order of their names.
nlohmann::ordered_json ready_response(std::string_view status,
                                      const std::map<std::string, std::string>& checks);
// {"messages": [records], "total", "limit", "offset"}, written compactly as body chunks. The
// answer can be hundreds of megabytes: each record is let go once written, and the small chunks
// can take up the memory it gave up, so the answer is not held beside a whole copy of the page.
std::vector<std::string> list_messages_body(std::vector<queue::QueuedMessage> page,
                                            std::uint64_t total, std::uint64_t limit,
                                            std::uint64_t offset);
// The answer to a retry or a cancel: {"id", "state", "message"}.
nlohmann::ordered_json message_action_response(std::string_view id, std::string_view state,
                                               std::string_view message);
// {"queue": {"pending", "processing", "retrying", "completed", "failed", "cancelled"}}.
nlohmann::ordered_json stats_response(const queue::QueueStats& stats);
// {"cleared": n, "message": "Successfully cleared n messages from queue"}.
nlohmann::ordered_json clear_messages_response(std::uint64_t cleared);

}  // namespace pelorin::api
