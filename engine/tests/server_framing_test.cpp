/*
 * Tests the MLLP server pieces against their contracts: FrameReader finds a frame between the
 * start block and the end block, stops at the end block and enforces size and skipped-byte bounds;
 * FrameMemory shares one byte budget among unfinished frames, per address, with a reserve for
 * ordinary-sized frames; and the UTF-8 check, message decoding, framing and peer address text. A
 * FrameReader given a FrameMemory::Peer takes bytes from it as content grows and gives them back
 * when the frame completes or is dropped, so its memory_refusal names the bound that stopped it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "server/frame_memory.h"
#include "server/mllp_framing.h"
#include "server/mllp_message.h"
#include "server/peer_address.h"
#include "support/error_of.h"

namespace pelorin::server {
namespace {

using testing::error_of;

using mllp::FrameLimits;
using mllp::FrameReader;

// Start block: bytes before it are skipped, and a second one inside a frame is kept as content.
const std::string kVt = "\x0B";
// End block: FS then CR; either byte alone is kept as content.
const std::string kEnd = "\x1C\x0D";

// Feeds the chunks in order until the frame is complete; gives the content and the bytes
// taken from the last chunk.
struct FeedResult {
  // Stays empty when no chunk completes a frame.
  std::optional<std::string> content;
  // What feed returned for the last chunk fed: the bytes it consumed, so a caller knows where the
  // next frame begins.
  std::size_t taken_from_last = 0;
};

// Chunks after the one that completes the frame are never fed.
FeedResult feed_all(FrameReader& reader, const std::vector<std::string>& chunks) {
  FeedResult result;
  for (const auto& chunk : chunks) {
    result.taken_from_last = reader.feed(chunk);
    if (reader.complete()) {
      result.content = reader.take_content();
      break;
    }
  }
  return result;
}

TEST(FrameReader, CollectsContentBetweenTheMarkers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"plain", kVt + "MSH|^~\\&|A\rPID|1" + kEnd, "MSH|^~\\&|A\rPID|1"},
      {"stray bytes before the start block", "\r\n junk" + kVt + "MSH|x" + kEnd, "MSH|x"},
      {"FS without CR is content",
       kVt +
           "A\x1C"
           "B\x1C" +
           kEnd,
       "A\x1C"
       "B\x1C"},
      {"further start block is content", kVt + "A" + kVt + "B" + kEnd, "A" + kVt + "B"},
      {"CR without FS is content", kVt + "A\r\rB" + kEnd, "A\r\rB"},
      {"empty frame", kVt + kEnd, ""},
      {"non-ASCII bytes", kVt + "Z\xC3\xBCrich\xFF" + kEnd, "Z\xC3\xBCrich\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, and split in two at every position.
    FrameReader whole;
    EXPECT_EQ(feed_all(whole, {c.bytes}).content, c.content);

    FrameReader bytewise;
    std::vector<std::string> bytes;
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(feed_all(bytewise, bytes).content, c.content);

    // Cuts run from 1 to size minus 1 so both halves are non-empty; the three-byte empty frame is
    // cut at 1 and 2, the second splitting FS from CR.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      FrameReader split;
      EXPECT_EQ(feed_all(split, {c.bytes.substr(0, cut), c.bytes.substr(cut)}).content, c.content)
          << "cut at " << cut;
    }
  }
}

// The leading CR is a skipped stray byte, yet it still counts as taken: 1 + 1 + 3 + 2 = 7 bytes,
// ending right after the first CR.
TEST(FrameReader, TakesNothingBeyondTheEndBlock) {
  FrameReader reader;
  const std::string first = "\r" + kVt + "ONE" + kEnd;
  auto result = feed_all(reader, {first + kVt + "TWO" + kEnd});
  EXPECT_EQ(result.content, "ONE");
  EXPECT_EQ(result.taken_from_last, first.size());

  // The end block split over two chunks: the CR is the only byte taken from the second.
  FrameReader straddled;
  // The FS at the end of the first chunk stays pending until the CR in the second completes the
  // end block.
  result = feed_all(straddled, {kVt + "ONE\x1C", "\r" + kVt + "TWO"});
  EXPECT_EQ(result.content, "ONE");
  EXPECT_EQ(result.taken_from_last, 1u);
}

// end_of_stream throws, with a message that depends on whether a start block was seen.
TEST(FrameReader, EndOfStreamTellsWhereTheFrameStood) {
  FrameReader nothing;
  EXPECT_EQ(error_of([&] { nothing.end_of_stream(); }), "Connection closed before VT marker");

  FrameReader junk;
  // Stray bytes alone do not start a frame.
  junk.feed("\r\n");
  EXPECT_FALSE(junk.started());
  EXPECT_EQ(error_of([&] { junk.end_of_stream(); }), "Connection closed before VT marker");

  FrameReader partial;
  // A trailing FS with no CR yet leaves the frame open.
  partial.feed(kVt + "MSH|A\x1C");
  EXPECT_TRUE(partial.started());
  EXPECT_EQ(error_of([&] { partial.end_of_stream(); }), "Connection closed before FS+CR markers");
}

// max_frame_bytes counts content only, not the markers.
TEST(FrameReader, BoundsTheFrameSize) {
  const FrameLimits limits{.max_frame_bytes = 10, .max_skipped_bytes = 100};
  const std::string ten(10, 'x');

  // Exactly the bound is accepted, however the end block arrives.
  FrameReader at_bound(limits);
  EXPECT_EQ(feed_all(at_bound, {kVt + ten + kEnd}).content, ten);
  FrameReader fs_last(limits);
  // The FS is not counted while pending, so ten bytes plus FS stays within the bound until the CR
  // ends the frame.
  EXPECT_EQ(feed_all(fs_last, {kVt + ten + "\x1C", "\r"}).content, ten);

  // One byte more fails as soon as it arrives, end block or not.
  FrameReader with_end(limits);
  EXPECT_EQ(error_of([&] { with_end.feed(kVt + ten + "x" + kEnd); }),
            "MLLP frame exceeds 10 bytes");
  FrameReader trickled(limits);
  trickled.feed(kVt + ten);
  EXPECT_EQ(error_of([&] { trickled.feed("x"); }), "MLLP frame exceeds 10 bytes");
  FrameReader fs_not_end(limits);
  // Here FS turns out to be content: with the x, the content would be 12 bytes, and the error
  // comes on that x.
  fs_not_end.feed(kVt + ten + "\x1C");
  EXPECT_EQ(error_of([&] { fs_not_end.feed("x"); }), "MLLP frame exceeds 10 bytes");
}

// Frames that share a memory bound never hold more than it together, and give back what
// they held once complete or dropped.
TEST(FrameReader, UnfinishedFramesStayWithinTheirSharedMemory) {
  FrameLimits limits;
  limits.max_frame_bytes = 64 * 1024;
  // Both addresses get the whole 100 KiB as their share, so only the total can refuse.
  mllp::FrameMemory memory({.total = 100 * 1024, .per_peer = 100 * 1024, .reserve = 0});
  const std::string chunk(4096, 'x');
  {
    auto one = memory.peer("10.0.0.1");
    auto other = memory.peer("10.0.0.2");
    FrameReader first(limits, &one), second(limits, &other);
    first.feed(kVt);
    second.feed(kVt);
    std::string refusal;
    // Fifteen 4096-byte chunks make 61440 bytes per frame, under the 64 KiB frame bound, but the
    // two frames together would need 122880, more than the 102400 total.
    for (int i = 0; i < 15; ++i) {
      first.feed(chunk);
      // The refused reader is not fed again; only its first refusal is recorded.
      if (!second.memory_refusal()) refusal = error_of([&] { second.feed(chunk); });
      EXPECT_LE(memory.held(), memory.limits().total);
    }
    EXPECT_EQ(refusal, "Unfinished MLLP frames would hold more than 102400 bytes");
    EXPECT_EQ(second.memory_refusal(), mllp::FrameMemory::Bound::kTotal);
    EXPECT_FALSE(first.memory_refusal());

    // The first frame still completes; its content no longer counts against the bound.
    first.feed(kEnd);
    ASSERT_TRUE(first.complete());
    // 15 × 4096 = 61440 bytes of content.
    EXPECT_EQ(first.take_content().size(), 15u * chunk.size());
    EXPECT_LT(memory.held(), 64u * 1024);
  }
  // The readers go out of scope before the peers they point to, and every byte comes back.
  EXPECT_EQ(memory.held(), 0u);
}

// Each take is checked against the address's share, then against the bound of its frame's
// size: large frames stop short of the reserve, ordinary ones may use it.
TEST(FrameMemory, KeepsEachAddressToItsShareAndTheReserveForOrdinaryFrames) {
  using Bound = mllp::FrameMemory::Bound;
  // Large frames may hold total minus reserve, 100 − 20 = 80; a frame of up to 10 bytes counts as
  // ordinary and may also use the reserve.
  mllp::FrameMemory memory({.total = 100, .per_peer = 60, .reserve = 20, .ordinary_frame = 10});
  auto a = memory.peer("a");
  auto b = memory.peer("b");
  auto c = memory.peer("c");
  struct Step {
    mllp::FrameMemory::Peer& peer;
    std::size_t bytes;
    std::size_t frame_bytes;
    std::optional<Bound> refusal;
  };
  // Trace: a 50 ok; a 70 > 60 share; b 30 makes large frames 80; c 5 for a 40-byte frame would
  // make 85 > 80; c 10 ordinary, total 90; b 1 refused as large; b 10 ordinary, total 100; c 1
  // makes 101 > 100.
  const std::vector<Step> steps = {
      {a, 50, 50, std::nullopt},       {a, 20, 70, Bound::kPeer},  // its share is 60
      {b, 30, 30, std::nullopt},  // large frames now hold 80: all they may
      {c, 5, 40, Bound::kLargeFrames}, {c, 10, 10, std::nullopt},  // ordinary: from the reserve
      {b, 1, 31, Bound::kLargeFrames}, {b, 10, 10, std::nullopt}, {c, 1, 1, Bound::kTotal},
  };
  std::size_t held = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // try_take gives nullopt on success, otherwise the bound that refused, and takes nothing then.
    EXPECT_EQ(step.peer.try_take(step.bytes, step.frame_bytes), step.refusal);
    // Only successful takes add to the running total that memory.held() must match.
    if (!step.refusal) held += step.bytes;
    EXPECT_EQ(memory.held(), held);
  }
  EXPECT_EQ(a.held(), 50u);
  EXPECT_EQ(b.held(), 40u);
  EXPECT_EQ(c.held(), 10u);

  // What one address gives back, another may take.
  a.give_back(50);
  // After a's 50 returns, c may reach 10 + 30 = 40 of its 60 and the total 80 of 100.
  EXPECT_EQ(c.try_take(30, 40), std::nullopt);
  EXPECT_EQ(memory.size_of(Bound::kPeer), 60u);
  EXPECT_EQ(memory.size_of(Bound::kLargeFrames), 80u);
  EXPECT_EQ(memory.size_of(Bound::kTotal), 100u);
  EXPECT_EQ(memory.refusal_text(Bound::kPeer),
            "Unfinished MLLP frames from one address would hold more than 60 bytes");
  EXPECT_EQ(memory.refusal_text(Bound::kLargeFrames),
            "Unfinished MLLP frames larger than 10 bytes would hold more than 80 bytes");
  // b holds 30 + 10 and c holds 10 + 30.
  b.give_back(40);
  c.give_back(40);
  EXPECT_EQ(memory.held(), 0u);
}

// The connections from one address share one count; of the addresses that come and go, few
// are remembered.
TEST(FrameMemory, CountsTheConnectionsOfOneAddressTogether) {
  mllp::FrameMemory memory({.total = 100, .per_peer = 60, .reserve = 0});
  auto first = memory.peer("10.0.0.1");
  {
    // A second handle for the same address shares the first one's count, so held() is per address,
    // not per handle.
    auto second = memory.peer("10.0.0.1");
    EXPECT_EQ(memory.addresses(), 1u);
    EXPECT_EQ(first.try_take(40, 40), std::nullopt);
    EXPECT_EQ(second.held(), 40u);
    // 40 + 30 = 70 exceeds the 60 share; 40 + 20 = 60 is exactly the share and allowed.
    EXPECT_EQ(second.try_take(30, 30), mllp::FrameMemory::Bound::kPeer);
    EXPECT_EQ(second.try_take(20, 20), std::nullopt);
    second.give_back(20);
  }
  for (int i = 0; i < 10000; ++i) {
    auto passing = memory.peer("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(passing.try_take(1, 1), std::nullopt);
    passing.give_back(1);
  }
  EXPECT_LE(memory.addresses(), 128u);
  EXPECT_EQ(first.held(), 40u);
  EXPECT_EQ(memory.peer("10.0.0.1").try_take(30, 30), mllp::FrameMemory::Bound::kPeer);
  first.give_back(40);
  EXPECT_EQ(memory.held(), 0u);
}

// A frame whose content fits the ordinary size holds no more than that, however its chunks
// fall, so it is still taken when large frames may hold nothing more.
TEST(FrameReader, AnOrdinaryFrameStaysWithinTheOrdinarySize) {
  const std::size_t ordinary = 64 * 1024;
  // The reserve equals the total, so large frames may hold 0 bytes and only frames of at most 64
  // KiB can take anything.
  mllp::FrameMemory memory({.total = 200 * 1024,
                            .per_peer = 200 * 1024,
                            .reserve = 200 * 1024,
                            .ordinary_frame = ordinary});
  auto peer = memory.peer("10.0.0.1");
  // Chunks that double past the ordinary size unless the growth stops at it.
  const std::string chunk(3000, 'x');
  // Sends the start block, then the content in 3000-byte pieces, trimmed by min so exactly `bytes`
  // are fed.
  const auto feed_content = [&](FrameReader& reader, std::size_t bytes) {
    reader.feed(kVt);
    for (std::size_t fed = 0; fed < bytes; fed += chunk.size()) {
      reader.feed(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - fed)));
    }
  };

  FrameReader fits(FrameLimits{}, &peer);
  feed_content(fits, ordinary);
  // Holding more than the ordinary size here would count as a large frame and be refused.
  EXPECT_LE(memory.held(), ordinary);
  fits.feed(kEnd);
  ASSERT_TRUE(fits.complete());
  EXPECT_EQ(fits.take_content().size(), ordinary);

  // The same peer is reused; the completed frame has already given its bytes back.
  FrameReader larger(FrameLimits{}, &peer);
  // The 65537th byte makes the frame large, and large frames may hold nothing.
  EXPECT_EQ(error_of([&] { feed_content(larger, ordinary + 1); }),
            "Unfinished MLLP frames larger than 65536 bytes would hold more than 0 bytes");
  EXPECT_EQ(larger.memory_refusal(), mllp::FrameMemory::Bound::kLargeFrames);
}

TEST(FrameReader, BoundsTheBytesSkippedBeforeTheStartBlock) {
  const FrameLimits limits{.max_frame_bytes = 100, .max_skipped_bytes = 4};
  FrameReader at_bound(limits);
  // Skipped bytes add up across chunks: two plus two is exactly the bound of four.
  EXPECT_EQ(feed_all(at_bound, {"ab", "cd" + kVt + "M" + kEnd}).content, "M");

  FrameReader beyond(limits);
  beyond.feed("abcd");
  // The fifth stray byte exceeds the bound, with no start block yet.
  EXPECT_EQ(error_of([&] { beyond.feed("e"); }), "No MLLP start marker (VT) within 4 bytes");
}

TEST(FrameMessage, WrapsTheTextInTheMarkers) {
  EXPECT_EQ(mllp::frame_message("MSH|A\rMSA|AA|1|"), kVt + "MSH|A\rMSA|AA|1|" + kEnd);
  // An empty text still gets both markers.
  EXPECT_EQ(mllp::frame_message(""), kVt + kEnd);
}

TEST(Utf8Error, NamesTheKindAndOffsetOfTheFirstFault) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // A sequence cut by a bad byte is reported with its length up to that byte; one whose second
  // byte is outside the range its lead allows is reported as 1 byte; a sequence cut by the end of
  // the input is reported as incomplete, with no length.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"MSH|^~\\&|plain ascii text longer than eight bytes", std::nullopt},
      {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF", std::nullopt},
      {"abcde\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xE2\x82Z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"12345678\xF0\x9F\x98Z", "invalid utf-8 sequence of 3 bytes from index 8"},
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    // On failure the raw bytes are printed to show which case failed.
    EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
  }
}

TEST(DecodeMessage, ChecksUtf8ThenParses) {
  // UTF-8 is checked before parsing, so a valid multi-byte field comes through unchanged.
  auto message = mllp::decode_message("MSH|^~\\&|S\xC3\xBC|SF|||||ADT^A01|7|P|2.5");
  EXPECT_EQ(message.header().sending_application(), "S\xC3\xBC");
  EXPECT_EQ(message.header().id(), "7");

  struct Case {
    std::string content;
    std::string error;
  };
  // Index 10 counts from the start of the content: the nine-byte MSH header plus A come before the
  // bad byte.
  const std::vector<Case> cases = {
      {"MSH|^~\\&|A\xFF",
       "Invalid UTF-8 in MLLP message: invalid utf-8 sequence of 1 bytes from index 10"},
      {"", "Empty message"},
      {"PID|1", "Message must start with MSH segment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { mllp::decode_message(c.content); }), c.error) << c.content;
  }
}

TEST(PeerAddressText, BracketsIpv6Addresses) {
  EXPECT_EQ(peer_address_text("127.0.0.1", 51234), "127.0.0.1:51234");
  // IPv6 addresses are bracketed so their colons are not confused with the port separator.
  EXPECT_EQ(peer_address_text("::1", 7700), "[::1]:7700");
  // An IPv4-mapped IPv6 address is bracketed like any other IPv6 address.
  EXPECT_EQ(peer_address_text("::ffff:10.0.0.5", 1), "[::ffff:10.0.0.5]:1");
}

}  // namespace
}  // namespace pelorin::server
