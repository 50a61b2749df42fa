/*
 * Writes a JSON object around the message text as a stream: a fixed head, the text escaped byte by
 * byte, then a fixed tail. The constructor repairs ill-formed UTF-8 and counts the exact escaped
 * length, so size() is known before anything is sent. read() walks the parts and keeps a partly
 * written escape in escape_ from one call to the next; rewind() starts again at the head.
 */
#include "worker/json_message_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/utf8.h"
#include "common/utf8_repair.h"

namespace pelorin::worker {
namespace {

constexpr std::string_view kHead = R"({"direction":"inbound","message":")";
constexpr std::string_view kTail = R"("})";
constexpr char kHex[] = "0123456789abcdef";

// Bytes of 0x80 and above pass through unchanged, since UTF-8 is valid inside a JSON string.
bool stands_for_itself(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\';
}

// The escape of a byte of UTF-8 text that does not stand for itself inside a JSON string,
// written into `out`; its length.
std::size_t escape_of(unsigned char b, char* out) {
  char letter = 0;
  switch (b) {
    case '"':
      letter = '"';
      break;
    case '\\':
      letter = '\\';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    default:  // the other controls
      const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      std::memcpy(out, escape, sizeof escape);
      return sizeof escape;
  }
  out[0] = '\\';
  out[1] = letter;
  return 2;
}

}  // namespace

JsonMessageBody::JsonMessageBody(std::string text)
    : text_(is_valid_utf8(text) ? std::move(text) : to_valid_utf8(text)) {
  size_ = kHead.size() + kTail.size();
  // escape_of writes into scratch only so that its returned length can be counted.
  char scratch[sizeof escape_];
  for (char c : text_) {
    const auto b = static_cast<unsigned char>(c);
    // For the text a"<0x01> this adds 1 + 2 + 6 = 9 bytes to the head and tail.
    size_ += stands_for_itself(b) ? 1 : escape_of(b, scratch);
  }
}

std::size_t JsonMessageBody::read(char* out, std::size_t room) {
  std::size_t done = 0;
  const auto copy = [&](std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), room - done);
    std::memcpy(out + done, bytes.data(), n);
    done += n;
    return n;
  };
  while (done < room) {
    // An escape that did not fit in the last room is finished first.
    if (escape_sent_ < escape_size_) {
      escape_sent_ += copy(std::string_view(escape_ + escape_sent_, escape_size_ - escape_sent_));
      continue;
    }
    switch (part_) {
      case Part::kHead:
        at_ += copy(kHead.substr(at_));
        if (at_ == kHead.size()) next_part(Part::kText);
        break;
      case Part::kText: {
        if (at_ == text_.size()) {
          next_part(Part::kTail);
          break;
        }
        // The run of plain bytes is scanned only as far as the room left can take.
        const std::size_t limit = std::min(text_.size(), at_ + (room - done));
        std::size_t end = at_;
        while (end < limit && stands_for_itself(static_cast<unsigned char>(text_[end]))) ++end;
        if (end > at_) {
          at_ += copy(std::string_view(text_).substr(at_, end - at_));
          break;
        }
        // The escape is staged in escape_ and at_ moves past its byte; the next turn of the loop
        // copies the escape out.
        escape_size_ = escape_of(static_cast<unsigned char>(text_[at_]), escape_);
        escape_sent_ = 0;
        ++at_;
        break;
      }
      case Part::kTail:
        at_ += copy(kTail.substr(at_));
        if (at_ == kTail.size()) next_part(Part::kEnd);
        break;
      // Returns whatever this call wrote; every later call returns 0.
      case Part::kEnd:
        return done;
    }
  }
  return done;
}

void JsonMessageBody::next_part(Part part) {
  part_ = part;
  at_ = 0;
}

void JsonMessageBody::rewind() {
  next_part(Part::kHead);
  // Also drops any escape that was only partly written.
  escape_sent_ = escape_size_ = 0;
}

}  // namespace pelorin::worker
