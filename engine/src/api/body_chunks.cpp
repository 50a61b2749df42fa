/*
 * append fills the last chunk up to kChunkBytes before opening a new one reserved to full size; 40
 * KiB appended to an empty body gives chunks of 16, 16 and 8 KiB.
 */
#include "api/body_chunks.h"

#include <algorithm>

namespace pelorin::api {

void BodyChunks::append(std::string_view text) {
  while (!text.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
      chunks_.emplace_back().reserve(kChunkBytes);
    }
    auto& chunk = chunks_.back();
    const auto n = std::min(text.size(), kChunkBytes - chunk.size());
    chunk.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace pelorin::api
