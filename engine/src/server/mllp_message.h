#pragma once

#include <string_view>

#include "parser/message.h"

namespace pelorin::server::mllp {

// Checks that the content of one frame is UTF-8 text; throws "Invalid UTF-8 in MLLP message:
// ..." naming the fault and its byte offset.
void check_text(std::string_view content);

// The content of one frame as a message: check_text, then Message::parse (whose errors pass
// through).
parser::Message decode_message(std::string_view content);

}  // namespace pelorin::server::mllp
