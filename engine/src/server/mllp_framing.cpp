#include "server/mllp_framing.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <utility>

#include "common/error.h"
#include "common/log.h"

namespace pelorin::server::mllp {
namespace {

constexpr std::string_view kEndBlock("\x1C\x0D", 2);

}  // namespace

FrameReader::FrameReader(FrameLimits limits, FrameMemory::Peer* memory)
    : limits_(limits), memory_(memory) {}

FrameReader::~FrameReader() {
  release_memory();
}

void FrameReader::release_memory() {
  if (memory_ && taken_ > 0) memory_->give_back(taken_);
  taken_ = 0;
}

void FrameReader::reserve_for(std::size_t needed) {
  // With a shared bound, what the frame has taken of it is its room: the string may have
  // allocated more, but the content never grows past what was taken.
  const std::size_t room = memory_ ? taken_ : buffer_.capacity();
  if (needed <= room) return;
  // Grows by doubling, as the string would, but never past what one frame may hold.
  std::size_t target = std::max(needed, std::min(room * 2, limits_.max_frame_bytes + 1));
  if (memory_) {
    // A frame whose content fits the ordinary size stays an ordinary frame.
    const auto ordinary = memory_->memory().limits().ordinary_frame;
    if (needed <= ordinary) target = std::min(target, ordinary);
    memory_refusal_ = memory_->try_take(target - taken_, target);
    if (memory_refusal_) throw Error(memory_->memory().refusal_text(*memory_refusal_));
    taken_ = target;
  }
  buffer_.reserve(target);
}

std::size_t FrameReader::feed(std::string_view chunk) {
  std::size_t taken = 0;
  if (state_ == State::kSeekingStart) {
    taken = seek_start(chunk);
    chunk.remove_prefix(taken);
  }
  if (state_ == State::kCollecting && !chunk.empty()) taken += collect(chunk);
  return taken;
}

std::size_t FrameReader::seek_start(std::string_view chunk) {
  auto start = chunk.find(kStartBlock);
  auto dropped = start == std::string_view::npos ? chunk.size() : start;
  skipped_ += dropped;
  if (skipped_ > limits_.max_skipped_bytes) {
    throw Error("No MLLP start marker (VT) within " + std::to_string(limits_.max_skipped_bytes) +
                " bytes");
  }
  if (start == std::string_view::npos) return chunk.size();
  state_ = State::kCollecting;
  log::logger(log::Target::Mllp).trace("Found MLLP start marker (VT)");
  return start + 1;
}

std::size_t FrameReader::collect(std::string_view chunk) {
  // The end block may straddle two chunks: an FS that ended the last one and a CR now.
  std::size_t end = std::string_view::npos;
  std::size_t content_in_chunk = 0;
  if (!buffer_.empty() && buffer_.back() == kFileSeparator && chunk.front() == kCarriageReturn) {
    buffer_.pop_back();
    end = 1;
  } else {
    auto found = chunk.find(kEndBlock);
    if (found != std::string_view::npos) {
      content_in_chunk = found;
      end = found + kEndBlock.size();
    } else {
      content_in_chunk = chunk.size();
    }
  }

  auto held = buffer_.size() + content_in_chunk;
  // Without the end block yet, a last byte FS may still turn out to be a marker.
  bool pending_fs = end == std::string_view::npos && chunk.back() == kFileSeparator;
  if (held > limits_.max_frame_bytes + (pending_fs ? 1 : 0)) {
    throw Error("MLLP frame exceeds " + std::to_string(limits_.max_frame_bytes) + " bytes");
  }
  reserve_for(held);
  buffer_.append(chunk.substr(0, content_in_chunk));
  if (end == std::string_view::npos) return chunk.size();

  state_ = State::kComplete;
  log::logger(log::Target::Mllp).trace("Found MLLP end markers (FS+CR)");
  return end;
}

void FrameReader::end_of_stream() const {
  if (state_ == State::kSeekingStart) throw Error("Connection closed before VT marker");
  throw Error("Connection closed before FS+CR markers");
}

std::string FrameReader::take_content() {
  release_memory();
  return std::exchange(buffer_, std::string());
}

std::string frame_message(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 3);
  frame += kStartBlock;
  frame += text;
  frame += kEndBlock;
  if (log::logger(log::Target::Mllp).should_log(spdlog::level::trace)) {
    log::logger(log::Target::Mllp)
        .trace(log::with_fields("Sending MLLP-framed message",
                                {{"message_length", std::to_string(text.size())},
                                 {"frame_length", std::to_string(frame.size())}}));
  }
  return frame;
}

}  // namespace pelorin::server::mllp
