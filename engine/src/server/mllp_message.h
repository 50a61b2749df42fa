#pragma once

#include <string_view>

#include "parser/message.h"

namespace pelorin::server::mllp {

// Turns the content of one frame into a message: the bytes must be UTF-8 ("Invalid UTF-8 in
// MLLP message: ..." otherwise), then they are parsed (the parser's errors pass through).
parser::Message decode_message(std::string_view content);

}  // namespace pelorin::server::mllp
