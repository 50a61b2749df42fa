#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::api {

// A response body written as chunks of at most kChunkBytes. An answer of hundreds of megabytes
// is then built from small allocations, which take up the memory that its records give up as
// they are written, and it is never joined into one text: the server sends the chunks one after
// another.
class BodyChunks {
 public:
  static constexpr std::size_t kChunkBytes = 16 * 1024;

  void append(std::string_view text);
  std::vector<std::string> take() && { return std::move(chunks_); }

 private:
  std::vector<std::string> chunks_;
};

}  // namespace pelorin::api
