#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::api {

// A response body written as pieces of at most kPieceBytes. An answer of hundreds of megabytes
// is then built from small allocations, which take up the memory that its records give up as
// they are written, and it is never joined into one text: the server sends the pieces one after
// another.
class BodyPieces {
 public:
  static constexpr std::size_t kPieceBytes = 16 * 1024;

  void append(std::string_view text);
  std::vector<std::string> take() && { return std::move(pieces_); }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace pelorin::api
