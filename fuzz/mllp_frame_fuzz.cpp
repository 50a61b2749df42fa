// The MLLP frame reader fed any byte stream in random chunks ends exactly as a plain reading
// of the whole stream says: the first frame's content, a bound exceeded, or still waiting.
// Chunk boundaries never change the outcome, a bound is never passed, a complete frame's
// content holds no end block, and whatever the frame holds is decoded or refused with
// pelorin::Error.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/mllp_framing.h"
#include "server/mllp_message.h"

namespace {

namespace mllp = pelorin::server::mllp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mllp_frame_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  enum class Kind { Waiting, Complete, Error } kind = Kind::Waiting;
  std::string text;  // the content, or the error message

  bool operator==(const Outcome&) const = default;
};

// What reading `stream` must give, worked out from the whole stream at once.
Outcome expected(std::string_view stream, const mllp::FrameLimits& limits) {
  const std::size_t start = stream.find(mllp::kStartBlock);
  const std::size_t skipped = start == std::string_view::npos ? stream.size() : start;
  if (skipped > limits.max_skipped_bytes) {
    return {Outcome::Kind::Error, "No MLLP start marker (VT) within " +
                                      std::to_string(limits.max_skipped_bytes) + " bytes"};
  }
  if (start == std::string_view::npos) return {};
  const std::string_view rest = stream.substr(start + 1);
  const std::size_t end = rest.find(std::string_view("\x1C\x0D", 2));
  const std::size_t held = end == std::string_view::npos ? rest.size() : end;
  // Without the end block yet, a last FS may still be the first half of one.
  const bool pending_fs =
      end == std::string_view::npos && !rest.empty() && rest.back() == mllp::kFileSeparator;
  if (held > limits.max_frame_bytes + (pending_fs ? 1 : 0)) {
    return {Outcome::Kind::Error,
            "MLLP frame exceeds " + std::to_string(limits.max_frame_bytes) + " bytes"};
  }
  if (end == std::string_view::npos) return {};
  return {Outcome::Kind::Complete, std::string(rest.substr(0, end))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  mllp::FrameLimits limits;
  // Small bounds, so that inputs of a few KiB reach them.
  limits.max_frame_bytes = provider.ConsumeIntegralInRange<std::size_t>(0, 2048);
  limits.max_skipped_bytes = provider.ConsumeIntegralInRange<std::size_t>(0, 512);
  const std::string stream = provider.ConsumeRandomLengthString(8192);

  mllp::FrameReader reader(limits);
  Outcome got;
  std::string_view left = stream;
  try {
    while (!left.empty() && !reader.complete()) {
      // The rest of the input chooses the chunk sizes; once it runs out, one byte at a time.
      const std::size_t want = provider.ConsumeIntegralInRange<std::size_t>(1, 300);
      const std::string_view chunk = left.substr(0, want);
      const std::size_t taken = reader.feed(chunk);
      check(taken <= chunk.size(), "took more than the chunk");
      check(reader.complete() || taken == chunk.size(), "left bytes while still collecting");
      left.remove_prefix(taken);
    }
    if (reader.complete()) {
      got = {Outcome::Kind::Complete, reader.take_content()};
    }
  } catch (const pelorin::Error& e) {
    got = {Outcome::Kind::Error, e.what()};
  }
  check(got == expected(stream, limits), "chunked reading differs from the whole stream");

  if (got.kind == Outcome::Kind::Complete) {
    check(got.text.size() <= limits.max_frame_bytes, "frame larger than its bound");
    check(got.text.find(std::string_view("\x1C\x0D", 2)) == std::string::npos,
          "content holds an end block");
    // The frame we would send back reads as the same content.
    mllp::FrameReader again(limits);
    const std::string framed = mllp::frame_message(got.text);
    check(again.feed(framed) == framed.size() && again.complete(), "own frame not read");
    check(again.take_content() == got.text, "own frame reads differently");
    try {
      (void)mllp::decode_message(got.text);
    } catch (const pelorin::Error&) {
    }
  }
  return 0;
}
