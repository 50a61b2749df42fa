/*
 * append fills the last piece up to kPieceBytes before opening a new one reserved to full size; 40
 * KiB appended to an empty body gives pieces of 16, 16 and 8 KiB.
 */
#include "api/body_pieces.h"

#include <algorithm>

namespace pelorin::api {

void BodyPieces::append(std::string_view text) {
  while (!text.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPieceBytes) {
      pieces_.emplace_back().reserve(kPieceBytes);
    }
    auto& piece = pieces_.back();
    const auto n = std::min(text.size(), kPieceBytes - piece.size());
    piece.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace pelorin::api
