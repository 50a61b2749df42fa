/*
 * Turns the content of one MLLP frame into a parsed message, checking the bytes as UTF-8 first so
 * that the parser only ever sees valid text.
 */
#include "server/mllp_message.h"

#include <spdlog/logger.h>

#include "common/error.h"
#include "common/log.h"
#include "common/utf8.h"

namespace pelorin::server::mllp {

void check_text(std::string_view content) {
  if (auto fault = utf8_error(content)) throw Error("Invalid UTF-8 in MLLP message: " + *fault);
  // The length field is formatted only when trace logging is on, because this runs for every
  // message.
  if (log::logger(log::Target::Mllp).should_log(spdlog::level::trace)) {
    log::logger(log::Target::Mllp)
        .trace(log::with_fields("Extracted MLLP message content",
                                {{"message_length", std::to_string(content.size())}}));
  }
}

parser::Message decode_message(std::string_view content) {
  check_text(content);
  return parser::Message::parse(content);
}

}  // namespace pelorin::server::mllp
