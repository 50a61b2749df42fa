#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "worker/delivery_batch.h"

namespace pelorin::worker {

// A webhook's request body, {"direction":"inbound","message":"<text>"}, with the text escaped
// as JSON: the short escapes, \u00xx for the other controls, every other character as it is;
// text that is not UTF-8 has U+FFFD in place of each ill-formed part. It is written piece by
// piece as it is sent, so a message of megabytes is never held a second time as JSON, which
// for control characters is six times its size.
class JsonMessageBody final : public HttpBody {
 public:
  explicit JsonMessageBody(std::string text);

  // The body's whole length in bytes.
  std::size_t size() const override { return size_; }
  // Writes the next bytes of the body into `out` (at most `room`) and says how many; 0 once it
  // is all written.
  std::size_t read(char* out, std::size_t room) override;
  // Starts again from the first byte.
  void rewind() override;

 private:
  enum class Part { kHead, kText, kTail, kEnd };
  void next_part(Part part);

  std::string text_;
  std::size_t size_ = 0;
  Part part_ = Part::kHead;
  std::size_t at_ = 0;           // bytes of the current part already written
  char escape_[6] = {};          // the escape of one byte of the text
  std::size_t escape_sent_ = 0;  // how much of it is written
  std::size_t escape_size_ = 0;
};

}  // namespace pelorin::worker
