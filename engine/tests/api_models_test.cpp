// The REST answers written as text: byte for byte what the JSON library writes for the same
// records, however awkward their texts, and a list in chunks of bounded size.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/body_chunks.h"
#include "api/models.h"
#include "queue/record_json.h"

namespace pelorin::api {
namespace {

using nlohmann::ordered_json;
using queue::QueuedMessage;

// Records whose texts need every kind of escape, and one too large for any small buffer.
std::vector<QueuedMessage> awkward_records() {
  QueuedMessage plain;
  plain.id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  plain.content = "MSH|^~\\&|LAB|HOSP\rPID|1||DOE^JOHN";
  plain.source = {queue::SourceType::Tcp, "127.0.0.1:40000"};
  plain.created_at = *parse_timestamp("2025-02-03T09:05:07.120Z");
  plain.updated_at = plain.created_at;

  QueuedMessage escapes = plain;
  escapes.id = "77e55044-10b1-426f-9247-bb680e5fe0c8";
  escapes.content =
      std::string("\"quoted\" back\\slash \x01\x1f\x7f tab\t nl\n \xc3\xa9 \xe2\x80\xae") +
      std::string(1, '\0') + "end";
  escapes.state = queue::MessageState::Failed;
  escapes.attempts = std::numeric_limits<std::uint32_t>::max();
  escapes.next_retry = *parse_timestamp("2025-02-03T09:05:07.000000005Z");
  escapes.priority = queue::Priority::Critical;
  escapes.source = {queue::SourceType::File, "file:/in/\"a\".hl7"};
  escapes.last_error = "HTTP 500 from webhook: \x02";

  QueuedMessage not_utf8 = plain;  // only ever built in memory: stored texts are UTF-8
  not_utf8.id = "87e55044-10b1-426f-9247-bb680e5fe0c8";
  not_utf8.content = "MSH|\xc3\r\xff\xfe|\xe2\x80";
  not_utf8.last_error = "\xc0\xaf";

  QueuedMessage large = plain;
  large.id = "97e55044-10b1-426f-9247-bb680e5fe0c8";
  large.content = "MSH|^~\\&|LAB\rOBX|1|ED|||" + std::string(3 << 20, 'A') + "\r";
  return {plain, escapes, not_utf8, large};
}

// How the answers were written before: one JSON value for the whole answer, dumped at once.
std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

TEST(ApiModelsTest, ARecordIsWrittenAsTheLibraryDumpsIt) {
  for (const auto& record : awkward_records()) {
    SCOPED_TRACE(record.id);
    EXPECT_EQ(queue::to_json_text(record), dumped(queue::to_json(record)));
    std::string out = "[";  // appended after what is there
    queue::append_json_text(out, record);
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.substr(1), dumped(queue::to_json(record)));
  }
}

TEST(ApiModelsTest, AListIsWrittenAsTheLibraryDumpsIt) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto records = awkward_records();
  struct Case {
    std::vector<QueuedMessage> page;
    std::uint64_t total, limit, offset;
  };
  for (const auto& c : std::vector<Case>{{{}, 0, 100, 0},
                                         {{}, 7, 1000, kMax},
                                         {{records[0]}, 1, 1, 0},
                                         {records, kMax, 1000, 12}}) {
    SCOPED_TRACE(c.page.size());
    ordered_json messages = ordered_json::array();
    for (const auto& record : c.page) messages.push_back(queue::to_json(record));
    const auto expected = dumped(ordered_json{{"messages", std::move(messages)},
                                              {"total", c.total},
                                              {"limit", c.limit},
                                              {"offset", c.offset}});
    const auto chunks = list_messages_body(c.page, c.total, c.limit, c.offset);
    std::string joined;
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.size(), BodyChunks::kChunkBytes);
      joined += chunk;
    }
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace pelorin::api
