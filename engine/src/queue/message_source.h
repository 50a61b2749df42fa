#pragma once

#include <string>

#include "queue/message_state.h"

namespace pelorin::queue {

// Origin of a queued message: the MLLP peer's address ("127.0.0.1:51234"), or "file:" and the
// path of an inbox file.
struct MessageSource {
  SourceType source_type = SourceType::Tcp;
  std::string details;

  bool operator==(const MessageSource&) const = default;
};

}  // namespace pelorin::queue
