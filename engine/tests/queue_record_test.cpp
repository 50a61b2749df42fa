/*
 * Tests the queue record's binary encoding and its JSON form. encode_record must give an exact
 * byte sequence for a sample record, and decode_record must read that sequence back to an equal
 * record. Faulty or shortened input must raise RecordDecodeError with a telling message.
 * sample_parts holds the byte sequence as named pieces, so with_part and with_parts can swap one
 * field's bytes and rebuild the rest, letting each test plant a single fault. The last suite
 * checks that state labels map back to their states and that QueueStats can be indexed by state.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "queue/queue_stats.h"
#include "queue/record_codec.h"
#include "queue/record_json.h"

namespace pelorin::queue {
namespace {

using namespace std::chrono_literals;

// Skips spaces and reads every other pair of characters as one base-16 byte, so the text must hold
// whole pairs.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes each byte as two lower-case hex digits with single spaces between bytes, the layout
// hex_bytes reads, so a mismatch shows which byte differs.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes above 0x7f from going negative before the shift and mask.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Dereferences without a check, so only valid timestamp text may be passed.
Timestamp at(std::string_view text) {
  return *parse_timestamp(text);
}

// Every optional field is set. The three timestamps cover no fraction, milliseconds and
// microseconds, so each text form is exercised.
QueuedMessage sample_record() {
  QueuedMessage r;
  // Lower-case hex is required, since the upper-case form of this id is refused by encode_record.
  r.id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  r.content = "MSH|1\rPID|2";
  r.state = MessageState::Retrying;
  r.attempts = 3;
  r.max_attempts = 10;
  r.next_retry = at("2025-02-03T09:05:07.120Z");
  r.priority = Priority::High;
  r.source = {SourceType::File, "file:/in/a.hl7"};
  r.created_at = at("2025-02-03T09:05:07Z");
  r.updated_at = at("2025-02-03T09:05:07.000120Z");
  r.last_error = "boom";
  return r;
}

// The sample record's binary form, field by field, so single fields can be replaced.
std::vector<std::pair<std::string, std::string>> sample_parts() {
  // The order here is the encoding order. join concatenates the parts in this order and with_parts
  // matches parts by name, so the names must stay unique.
  return {
      {"id_length", hex_bytes("10 00 00 00 00 00 00 00")},
      {"id", hex_bytes("67 e5 50 44 10 b1 42 6f 92 47 bb 68 0e 5f e0 c8")},
      {"content", hex_bytes("0b 00 00 00 00 00 00 00") + "MSH|1\rPID|2"},
      {"state", hex_bytes("02 00 00 00")},
      {"attempts", hex_bytes("03 00 00 00")},
      {"max_attempts", hex_bytes("0a 00 00 00")},
      {"next_retry", hex_bytes("01 18 00 00 00 00 00 00 00") + "2025-02-03T09:05:07.120Z"},
      {"priority", hex_bytes("02 00 00 00")},
      {"source_type", hex_bytes("01 00 00 00")},
      {"details", hex_bytes("0e 00 00 00 00 00 00 00") + "file:/in/a.hl7"},
      {"created_at", hex_bytes("14 00 00 00 00 00 00 00") + "2025-02-03T09:05:07Z"},
      {"updated_at", hex_bytes("1b 00 00 00 00 00 00 00") + "2025-02-03T09:05:07.000120Z"},
      {"last_error", hex_bytes("01 04 00 00 00 00 00 00 00") + "boom"},
  };
}

std::string join(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, bytes] : parts) out += bytes;
  return out;
}

// Each part whose name matches a replacement takes that replacement's bytes. Unknown names change
// nothing, and the parts keep their order.
std::string with_parts(const std::vector<std::pair<std::string, std::string>>& replacements) {
  auto parts = sample_parts();
  for (auto& [name, bytes] : parts) {
    for (const auto& [replaced, replacement] : replacements) {
      if (name == replaced) bytes = replacement;
    }
  }
  return join(parts);
}

std::string with_part(const std::string& name, const std::string& replacement) {
  return with_parts({{name, replacement}});
}

// Three forms must agree: the encoder's bytes written as hex, the joined parts, and the record
// decoded back from those bytes.
TEST(QueueRecordTest, EncodesTheExactBytes) {
  const std::string expected =
      "10 00 00 00 00 00 00 00 67 e5 50 44 10 b1 42 6f 92 47 bb 68 0e 5f e0 c8 "
      "0b 00 00 00 00 00 00 00 4d 53 48 7c 31 0d 50 49 44 7c 32 "
      "02 00 00 00 03 00 00 00 0a 00 00 00 "
      "01 18 00 00 00 00 00 00 00 32 30 32 35 2d 30 32 2d 30 33 54 30 39 3a 30 35 3a 30 37 2e 31 "
      "32 30 5a "
      "02 00 00 00 01 00 00 00 0e 00 00 00 00 00 00 00 66 69 6c 65 3a 2f 69 6e 2f 61 2e 68 6c 37 "
      "14 00 00 00 00 00 00 00 32 30 32 35 2d 30 32 2d 30 33 54 30 39 3a 30 35 3a 30 37 5a "
      "1b 00 00 00 00 00 00 00 32 30 32 35 2d 30 32 2d 30 33 54 30 39 3a 30 35 3a 30 37 2e 30 "
      "30 30 31 32 30 5a "
      "01 04 00 00 00 00 00 00 00 62 6f 6f 6d";
  auto encoded = encode_record(sample_record());
  EXPECT_EQ(to_hex(encoded), expected);
  EXPECT_EQ(encoded, join(sample_parts()));
  EXPECT_EQ(decode_record(encoded), sample_record());
}

// An absent optional replaces its whole part with a single zero byte, and the JSON form writes it
// as null.
TEST(QueueRecordTest, AbsentOptionalsAreOneZeroByteAndNullInJson) {
  auto r = sample_record();
  r.next_retry.reset();
  r.last_error.reset();
  auto encoded = encode_record(r);
  const std::string zero(1, '\0');
  EXPECT_EQ(encoded, with_parts({{"next_retry", zero}, {"last_error", zero}}));
  EXPECT_EQ(decode_record(encoded), r);
  auto json = to_json_text(r);
  EXPECT_NE(json.find("\"next_retry\":null"), std::string::npos);
  EXPECT_NE(json.find("\"last_error\":null"), std::string::npos);
}

// Keys come in a fixed order, the source is a nested object, and the \r in the content is escaped
// in the JSON text.
TEST(QueueRecordTest, WritesTheJsonForm) {
  EXPECT_EQ(to_json_text(sample_record()),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":"MSH|1\rPID|2",)"
            R"("state":"Retrying","attempts":3,"max_attempts":10,)"
            R"("next_retry":"2025-02-03T09:05:07.120Z","priority":"High",)"
            R"("source":{"source_type":"File","details":"file:/in/a.hl7"},)"
            R"("created_at":"2025-02-03T09:05:07Z","updated_at":"2025-02-03T09:05:07.000120Z",)"
            R"("last_error":"boom"})");
}

// The fraction uses as few three-digit groups as stay exact: 120 ms gives .120, 120 µs gives
// .000120, 5 ns needs all nine digits, and zero writes no fraction. Each value also keeps full
// nanosecond precision through the binary round trip.
TEST(QueueRecordTest, TimestampsKeepNanosecondsWithTheShortestExactFraction) {
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  const Timestamp second = at("2025-02-03T09:05:07Z");
  for (const auto& c : std::vector<Case>{{120000000, "2025-02-03T09:05:07.120Z"},
                                         {120000, "2025-02-03T09:05:07.000120Z"},
                                         {5, "2025-02-03T09:05:07.000000005Z"},
                                         {0, "2025-02-03T09:05:07Z"}}) {
    auto r = sample_record();
    r.created_at = second + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(to_json(r)["created_at"], c.text);
    EXPECT_EQ(decode_record(encode_record(r)).created_at, r.created_at) << c.text;
  }
}

// The offset is removed on reading, so 10:05:07+01:00 decodes to the same instant as 09:05:07Z.
TEST(QueueRecordTest, ReadsTimestampsWithAnOffsetAsUtc) {
  auto bytes =
      with_part("created_at", hex_bytes("19 00 00 00 00 00 00 00") + "2025-02-03T10:05:07+01:00");
  EXPECT_EQ(decode_record(bytes).created_at, at("2025-02-03T09:05:07Z"));
}

// Decoding stops after last_error, so any bytes that follow are ignored.
TEST(QueueRecordTest, IgnoresBytesAfterTheLastField) {
  EXPECT_EQ(decode_record(join(sample_parts()) + "trailing"), sample_record());
}

// Covers every state and priority pair, cycles the source type through its values, and uses
// multibyte UTF-8 content and the largest attempts count.
TEST(QueueRecordTest, EveryVariantRoundTrips) {
  for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
    for (std::uint32_t p = 0; p < kPriorityCount; ++p) {
      auto r = sample_record();
      r.state = static_cast<MessageState>(s);
      r.priority = static_cast<Priority>(p);
      r.source.source_type = static_cast<SourceType>(s % kSourceTypeCount);
      r.content = "MSH|^~\\&|\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
      r.attempts = UINT32_MAX;
      EXPECT_EQ(decode_record(encode_record(r)), r);
    }
  }
}

// Each case plants one out-of-range or malformed part. The expected text only has to appear
// somewhere in what().
TEST(QueueRecordTest, RejectsFaultyValues) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"state index 6", with_part("state", hex_bytes("06 00 00 00")),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"priority index 4", with_part("priority", hex_bytes("04 00 00 00")),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"source type index 3", with_part("source_type", hex_bytes("03 00 00 00")),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"option byte 2", with_part("next_retry", hex_bytes("02")), "expected option tag 0 or 1"},
      {"last option byte 2", with_part("last_error", hex_bytes("02")),
       "expected option tag 0 or 1"},
      {"huge length", with_part("content", hex_bytes("ff ff ff ff ff ff ff ff") + "MSH"),
       "ends before field `content`"},
      {"identifier length", with_part("id_length", hex_bytes("11 00 00 00 00 00 00 00")),
       "identifier length is 17, expected 16"},
      {"invalid UTF-8", with_part("content", hex_bytes("02 00 00 00 00 00 00 00 c3 28")),
       "`content` is not valid UTF-8"},
      {"not a timestamp", with_part("created_at", hex_bytes("05 00 00 00 00 00 00 00") + "never"),
       "`created_at` is not an RFC 3339 timestamp"},
      {"year beyond the clock",
       with_part("created_at", hex_bytes("14 00 00 00 00 00 00 00") + "9999-02-03T09:05:07Z"),
       "`created_at` is not an RFC 3339 timestamp"},
      {"empty", "", "ends before field `id`"},
  };
  // Only RecordDecodeError is caught; any other exception type fails the test through gtest.
  for (const auto& c : cases) {
    try {
      decode_record(c.bytes);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const RecordDecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// The valid record is cut at every shorter length, zero included. A decoder that returned a
// partial record at any field boundary would fail here.
TEST(QueueRecordTest, EveryShortenedValueFails) {
  const auto full = join(sample_parts());
  for (std::size_t size = 0; size < full.size(); ++size) {
    EXPECT_THROW(decode_record(std::string_view(full).substr(0, size)), RecordDecodeError)
        << "cut to " << size << " bytes";
  }
}

// Content that is not valid UTF-8 and an id in upper-case hex are both refused at encoding, so
// nothing is stored that could not be decoded back to an equal record.
TEST(QueueRecordTest, RefusesToEncodeWhatCouldNotBeReadBack) {
  auto bad_text = sample_record();
  bad_text.content = "MSH|\xFF";
  EXPECT_THROW(encode_record(bad_text), Error);
  auto bad_id = sample_record();
  bad_id.id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  EXPECT_THROW(encode_record(bad_id), Error);
}

}  // namespace
}  // namespace pelorin::queue

namespace pelorin::queue {
namespace {

// The lower-case labels are what the REST filter accepts and the metrics write: each state's
// label leads back to it, and nothing else does.
TEST(MessageStateLabels, EachLabelLeadsBackToItsState) {
  // kMessageStates lists the states, so each label must lead back to its own state.
  for (auto state : kMessageStates) {
    EXPECT_EQ(state_from_label(label(state)), state) << label(state);
  }
  // Matching is exact: empty text, other capitalisation, a trailing space and unknown words all
  // give nullopt.
  for (std::string_view text : {"", "Pending", "PENDING", "pending ", "unknown"}) {
    EXPECT_EQ(state_from_label(text), std::nullopt) << text;
  }
  // QueueStats is indexed by state. With the values 1 to 6 given in order, Failed reads 5.
  EXPECT_EQ((QueueStats{1, 2, 3, 4, 5, 6}[MessageState::Failed]), 5u);
  EXPECT_EQ(label(SourceType::File), "file");
}

}  // namespace
}  // namespace pelorin::queue
