#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/shutdown.h"
#include "common/time.h"
#include "common/url_decode.h"
#include "common/uuid.h"
#include "support/log_capture.h"

namespace pelorin {
namespace {

TEST(ErrorTest, ChainKeepsOutermostFirst) {
  try {
    with_context("Failed to read MLLP message",
                 []() -> int { throw Error("Connection closed before VT marker"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to read MLLP message");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1], "Connection closed before VT marker");
    EXPECT_EQ(e.describe(), "Failed to read MLLP message: Connection closed before VT marker");
  }
}

// A wrapped error keeps its cause's kind, so a caller several layers up still tells a missing
// record from a broken database.
TEST(ErrorTest, KindSurvivesWrapping) {
  const Error missing("Message x not found", ErrorKind::NotFound);
  EXPECT_EQ(Error("Failed to cancel", missing).kind(), ErrorKind::NotFound);
  EXPECT_EQ(Error("Outer", Error("Middle", Error("disk", ErrorKind::Io))).kind(), ErrorKind::Io);
  EXPECT_EQ(Error("Outer", std::runtime_error("plain")).kind(), ErrorKind::Other);
  EXPECT_EQ(kind_of(std::runtime_error("plain")), ErrorKind::Other);
  EXPECT_EQ(kind_of(missing), ErrorKind::NotFound);
}

TEST(ShutdownTest, FiresOnceOnSendOrOnDrop) {
  std::atomic<int> calls = 0;
  ShutdownSignal signal = [&] {
    ShutdownSender sender;
    auto s = sender.signal();
    auto sub = s.on_fire([&] { ++calls; });
    EXPECT_FALSE(s.fired());
    sender.fire();
    sender.fire();
    return s;
  }();
  EXPECT_TRUE(signal.fired());
  EXPECT_EQ(calls, 1);

  std::optional<ShutdownSender> dropped(std::in_place);
  auto s2 = dropped->signal();
  std::thread waiter([&] { s2.wait(); });
  dropped.reset();
  waiter.join();
  EXPECT_TRUE(s2.fired());
  EXPECT_TRUE(s2.wait_for(std::chrono::seconds(0)));
  // Subscribing after the fact runs the callback at once.
  auto late = s2.on_fire([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ShutdownTest, RemovedSubscriptionDoesNotRun) {
  ShutdownSender sender;
  int calls = 0;
  {
    auto sub = sender.signal().on_fire([&] { ++calls; });
  }
  sender.fire();
  EXPECT_EQ(calls, 0);
}

TEST(TimeTest, FormatsFractionWithFewestExactDigits) {
  auto base = *parse_timestamp("2025-02-03T09:05:07Z");
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-02-03T09:05:07Z"},
      {120'000'000, "2025-02-03T09:05:07.120Z"},
      {123'456'000, "2025-02-03T09:05:07.123456Z"},
      {123'456'789, "2025-02-03T09:05:07.123456789Z"},
      {1, "2025-02-03T09:05:07.000000001Z"},
  };
  for (const auto& c : cases) {
    auto t = base + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(format_timestamp(t), c.text);
    EXPECT_EQ(parse_timestamp(c.text), t) << c.text;
  }
  EXPECT_EQ(hl7_timestamp(base), "20250203090507");
  EXPECT_EQ(parse_timestamp("2025-02-03T10:05:07+01:00"), base);
  for (const char* bad :
       {"", "2025-02-03", "2025-02-30T00:00:00Z", "2025-02-03T09:05:07", "2025-02-03T09:05:07.Z",
        "2025-02-03T09:05:07.1234567890Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(UuidTest, IsHyphenatedLowerCaseVersion4) {
  auto id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(id, new_uuid_v4());
}

TEST(UrlDecodeTest, DecodersDifferOnlyInStrayPercentsAndPlus) {
  struct Case {
    std::string text;
    std::string path;
    std::optional<std::string> strict_path;
    std::string form;
  } cases[] = {
      {"a%20b+c", "a b+c", "a b+c", "a b c"},
      {"%7Bab%7d", "{ab}", "{ab}", "{ab}"},
      {"%ff%00", std::string("\xff\0", 2), std::string("\xff\0", 2), std::string("\xff\0", 2)},
      {"100%", "100%", std::nullopt, "100%"},
      {"%4", "%4", std::nullopt, "%4"},
      {"%zz1", "%zz1", std::nullopt, "%zz1"},
      {"%%41", "%A", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.path);
    EXPECT_EQ(strict_percent_decode(c.text), c.strict_path);
    EXPECT_EQ(form_decode(c.text), c.form);
  }
}

TEST(LogTest, WritesLevelTargetMessageAndFields) {
  testing::LogCapture capture;
  log::get("pelorin::queue")
      ->warn(log::with_fields("Message permanently failed",
                              {{"message_id", "abc"}, {"error", "HTTP 500 oops"}}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Z WARN pelorin::queue: Message permanently failed message_id=abc "
                          "error=\"HTTP 500 oops\""),
            std::string::npos)
      << lines[0];
}

TEST(LogTextTest, EscapesControlCharactersAndInvalidUtf8Only) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain text, quotes \" and \\ stay", "plain text, quotes \" and \\ stay"},
      {"ünïcödé ✓ 🚀", "ünïcödé ✓ 🚀"},
      {"two\nlines\r\tand a tab", "two\\nlines\\r\\tand a tab"},
      {"bell\a nul", std::string("bell\\x07 nul")},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"line\xe2\x80\xa8separator", "line\\u2028separator"},
      {"latin1 M\xfcller", "latin1 M\\xfcller"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      // Bidirectional embeddings, overrides and isolates can reverse what a terminal shows.
      {"\xe2\x80\xaaLRE \xe2\x80\xabRLE \xe2\x80\xacPDF \xe2\x80\xadLRO \xe2\x80\xaeRLO",
       "\\u202aLRE \\u202bRLE \\u202cPDF \\u202dLRO \\u202eRLO"},
      {"\xe2\x81\xa6LRI \xe2\x81\xa7RLI \xe2\x81\xa8"
       "FSI \xe2\x81\xa9PDI",
       "\\u2066LRI \\u2067RLI \\u2068FSI \\u2069PDI"},
      {"neighbours stay: \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
       "neighbours stay: \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
      {"long plain run, then a control at the end of a word: abcdefgh\x01",
       "long plain run, then a control at the end of a word: abcdefgh\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(log::escape_control_characters(c.text), c.written);
    EXPECT_EQ(log::plain_prefix_length(c.text) == c.text.size(), c.text == c.written);
  }
}

TEST(LogTextTest, BoundedCutsLongTextAtACharacterAndSaysHowMuch) {
  const std::string long_ascii(1000, 'a');
  const std::string accents = std::string(9, 'a') + "\xc3\xa9" + std::string(100, 'b');
  const std::string stray(1000, '\x80');
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", "sending app", 256, "sending app"},
      {"room for the note", std::string(45, 'a'), 10, std::string(45, 'a')},
      {"long", long_ascii, 10, "aaaaaaaaaa…(990 bytes cut)"},
      {"a character on the limit", accents, 10, "aaaaaaaaa…(102 bytes cut)"},
      {"the character before the limit", accents, 11, "aaaaaaaaa\xc3\xa9…(100 bytes cut)"},
      {"bytes that continue nothing", stray, 10, std::string(7, '\x80') + "…(993 bytes cut)"},
      {"the default limit", std::string(20 * 1024 * 1024, '\x01'), log::kOutsideTextLimit,
       std::string(log::kOutsideTextLimit, '\x01') + "…(20971264 bytes cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log::bounded(c.text, c.limit), c.expected);
    EXPECT_EQ(log::bounded(log::bounded(c.text, c.limit), c.limit), c.expected);
  }
}

// Outside text of any size makes a line of bounded length that says what was cut, whether it
// comes as a field, as a formatted value cut at the call, or as a value nobody cut.
TEST(LogTest, OutsideTextIsCutBeforeItIsEscaped) {
  const std::string field(8 * 1024 * 1024, '\x01');
  struct Case {
    std::string name;
    std::function<void(spdlog::logger&)> write;
    std::string expected;
    std::size_t longest;
  } cases[] = {
      {"field",
       [&](spdlog::logger& l) {
         l.info(log::with_fields("Received", {{"app", field}}));
       },
       "Received app=\"\\x01\\x01", 4 * log::kOutsideTextLimit + 200},
      {"bounded value",
       [&](spdlog::logger& l) { l.info("Failed to process {}: x", log::bounded(field)); },
       "Failed to process \\x01\\x01", 4 * log::kOutsideTextLimit + 200},
      {"value nobody cut", [&](spdlog::logger& l) { l.info("Failed: {}", field); },
       "Failed: \\x01\\x01", 4 * log::kMessageLimit + 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    c.write(*log::get("pelorin::server"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0].substr(0, 200);
    EXPECT_NE(lines[0].find(" bytes cut)"), std::string::npos);
    EXPECT_LE(lines[0].size(), c.longest);
  }
}

// A name from outside cannot forge a second line or reach the terminal as a control sequence.
TEST(LogTest, OutsideTextStaysOnItsOwnLine) {
  testing::LogCapture capture;
  const std::string name = "a.hl7\n2026-01-01T00:00:00Z ERROR pelorin::api: forged\x1b[2J\xff";
  log::get("pelorin::watcher")->info("Processing file: {}", name);
  log::get("pelorin::watcher")->info(log::with_fields("Skipping", {{"path", name}}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Processing file: a.hl7\\n2026-01-01T00:00:00Z ERROR pelorin::api: "
                          "forged\\x1b[2J\\xff"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("path=\"a.hl7\\n2026"), std::string::npos) << lines[1];
  for (const auto& line : lines) {
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
}

// The cause of a chained error is written only where DEBUG events are: the line's own text
// stays as it is at INFO.
TEST(LogTest, CauseFieldOnlyAtDebug) {
  const Error chained("Failed to read MLLP message", Error("Connection closed before VT marker"));
  struct Case {
    std::string name;
    spdlog::level::level_enum level;
    const std::exception& error;
    std::string expected;
  } cases[] = {
      {"debug, chained", spdlog::level::debug, chained,
       "Connection handler error cause=\"Connection closed before VT marker\""},
      {"info, chained", spdlog::level::info, chained, "Connection handler error"},
      {"debug, single", spdlog::level::debug, Error("alone"), "Connection handler error"},
      {"debug, plain exception", spdlog::level::debug, std::runtime_error("plain"),
       "Connection handler error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spdlog::logger logger("cause-test");
    logger.set_level(c.level);
    EXPECT_EQ(log::with_cause("Connection handler error", logger, c.error), c.expected);
  }
}

}  // namespace
}  // namespace pelorin
