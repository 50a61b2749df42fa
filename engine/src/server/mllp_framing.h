#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/frame_memory.h"

namespace pelorin::server::mllp {

// Frame bytes: start block, content, end block (FS then CR).
inline constexpr char kStartBlock = 0x0B;
inline constexpr char kFileSeparator = 0x1C;
inline constexpr char kCarriageReturn = 0x0D;

// What one connection may make us hold or read before a frame is complete.
struct FrameLimits {
  // Largest content accepted, without the markers: room for messages carrying embedded
  // documents, but a peer that never sends the end block cannot grow the buffer without end.
  std::size_t max_frame_bytes = 64 * 1024 * 1024;
  // Bytes dropped while looking for the start block (stray line ends and the like).
  std::size_t max_skipped_bytes = 64 * 1024;
};

// Reads one MLLP frame from the bytes of a connection as they arrive, in chunks of any size:
// drops everything before the first start block, then collects until the collected bytes end
// in FS CR. Between start and end every byte is content, a further start block or an FS that
// is not followed by CR too. Bytes after the end block are not taken.
class FrameReader {
 public:
  // With `memory`, the buffer's growth is taken from the peer's share of the frame memory
  // first; `memory` must outlive the reader.
  explicit FrameReader(FrameLimits limits = {}, FrameMemory::Peer* memory = nullptr);
  // Gives back what the buffer still holds of the shared bound.
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes bytes from `chunk` up to and including the end block and returns how many it took.
  // Throws pelorin::Error when a bound is exceeded. Must not be called once complete().
  std::size_t feed(std::string_view chunk);

  // The peer closed the connection: throws the error that says where the frame stood.
  [[noreturn]] void end_of_stream() const;

  bool complete() const { return state_ == State::kComplete; }
  bool started() const { return state_ != State::kSeekingStart; }
  // Once feed() has thrown because the frame memory had no room for this frame: the bound
  // that refused it.
  std::optional<FrameMemory::Bound> memory_refusal() const { return memory_refusal_; }

  // The content of the complete frame, without the markers; its share of the shared bound is
  // given back.
  std::string take_content();

 private:
  enum class State { kSeekingStart, kCollecting, kComplete };

  std::size_t seek_start(std::string_view chunk);
  std::size_t collect(std::string_view chunk);
  // Makes room for `needed` bytes of content, taking the growth from the shared bound.
  void reserve_for(std::size_t needed);
  void release_memory();

  FrameLimits limits_;
  FrameMemory::Peer* memory_;
  State state_ = State::kSeekingStart;
  std::size_t skipped_ = 0;
  std::string buffer_;
  std::size_t taken_ = 0;  // of memory_, for buffer_
  std::optional<FrameMemory::Bound> memory_refusal_;
};

// One framed buffer: start block, the text's bytes, FS, CR.
std::string frame_message(std::string_view text);

}  // namespace pelorin::server::mllp
