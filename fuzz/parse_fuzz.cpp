// Any bytes either parse into a message or fail with pelorin::Error. A parsed message's text
// form parses again to the same text form, its parts can all be read, and its acknowledgements
// serialise to text that parses again to the same text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parser/message.h"

namespace {

using pelorin::parser::AckMessage;
using pelorin::parser::Field;
using pelorin::parser::Message;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parse_fuzz: %s\n", what);
    std::abort();
  }
}

// Reads every repetition, component and subcomponent, so the part splitting runs on every
// field; the pieces of a field are never more than its separators allow.
void walk(const Field& field) {
  std::size_t repetitions = 0;
  for (const auto& repetition : field.repetitions()) {
    ++repetitions;
    for (const auto& component : repetition.components()) {
      std::size_t length = 0;
      for (const auto& subcomponent : component.subcomponents()) length += subcomponent.size();
      check(length <= component.text().size(), "subcomponents longer than their component");
    }
  }
  check(repetitions == field.size(), "repetition count differs from size()");
}

void check_ack(const Message& message, std::optional<std::string_view> error) {
  // A fixed time keeps a crashing input reproducible.
  const pelorin::Timestamp at{std::chrono::nanoseconds(1'700'000'000'000'000'000)};
  const Message ack = AckMessage::from_message(message, error, at);
  const std::string text = ack.to_hl7_string();
  const Message again = Message::parse(text);  // must not throw
  check(again.to_hl7_string() == text, "acknowledgement does not re-parse to the same text");
  check(again.header().message_type() == "ACK", "acknowledgement type is not ACK");
  check(again.segments().size() == 1 && again.segments()[0].name() == "MSA",
        "acknowledgement lost its MSA segment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<Message> message;
  try {
    message = Message::parse(input);
  } catch (const pelorin::Error&) {
    return 0;
  }

  const std::string text = message->to_hl7_string();
  const Message reparsed = Message::parse(text);  // our own text form must parse
  check(reparsed.to_hl7_string() == text, "text form does not re-parse to the same text");
  check(reparsed.segments().size() == message->segments().size(), "segment count changed");
  check(reparsed.header().id() == message->header().id(), "control identifier changed");

  const auto& header = message->header();
  (void)header.sending_application();
  (void)header.sending_facility();
  (void)header.message_type();
  (void)header.trigger_event();
  for (const Field& field : header.fields()) walk(field);
  for (const auto& segment : message->segments()) {
    for (const Field& field : segment.fields()) walk(field);
  }

  check_ack(*message, std::nullopt);
  check_ack(*message, "Message rejected");
  return 0;
}
