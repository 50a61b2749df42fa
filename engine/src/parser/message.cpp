#include "parser/message.h"

#include <algorithm>

#include "common/error.h"

namespace pelorin::parser {

namespace {

constexpr char kSegmentSeparator = '\r';

// Each field and segment costs tens of bytes of memory, so a message made mostly of
// separators would take many times its own size; real messages, even with embedded documents,
// stay far below this.
constexpr std::size_t kMaxFieldsAndSegments = 1'000'000;

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// Whether the three bytes are the UTF-8 form of a White_Space character of three bytes:
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F or U+3000.
bool is_three_byte_space(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      if (b1 == 0x80) return b2 <= 0x8A ? b2 >= 0x80 : (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF);
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_ascii_space(unsigned char b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

// U+0085 and U+00A0.
bool is_two_byte_space(unsigned char b0, unsigned char b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}

// The length in bytes of the White_Space character that starts `text`, or 0.
std::size_t leading_space(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(byte_at(text, 0))) return 1;
  if (n >= 2 && is_two_byte_space(byte_at(text, 0), byte_at(text, 1))) return 2;
  if (n >= 3 && is_three_byte_space(byte_at(text, 0), byte_at(text, 1), byte_at(text, 2))) return 3;
  return 0;
}

// The length in bytes of the White_Space character that ends `text`, or 0. A lead byte is
// never a continuation byte, so a match is a whole character of valid UTF-8.
std::size_t trailing_space(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(byte_at(text, n - 1))) return 1;
  if (n >= 2 && is_two_byte_space(byte_at(text, n - 2), byte_at(text, n - 1))) return 2;
  if (n >= 3 &&
      is_three_byte_space(byte_at(text, n - 3), byte_at(text, n - 2), byte_at(text, n - 1))) {
    return 3;
  }
  return 0;
}

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_named_header(const Segment& segment) {
  return segment.size() > 0 && segment.field(0).text() == "MSH";
}

}  // namespace

Message Message::parse(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) throw Error("Empty message");
  const auto segment_breaks =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), kSegmentSeparator));
  const auto field_breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
  if (segment_breaks + field_breaks > kMaxFieldsAndSegments) {
    throw Error("Message has more than " + std::to_string(kMaxFieldsAndSegments) +
                " fields and segments");
  }

  // Line feeds are no separator: with CR LF line ends a segment begins with the line feed.
  std::size_t end = text.find(kSegmentSeparator);
  Message message(Header::parse(text.substr(0, end)));
  message.segments_.reserve(segment_breaks);
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = text.find(kSegmentSeparator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty()) continue;
    message.add_segment(Segment(piece));
  }
  return message;
}

void Message::add_segment(Segment segment) {
  if (is_named_header(segment)) throw Error("Cannot add MSH segment (use header)");
  segments_.push_back(std::move(segment));
}

std::string Message::to_string_with_delimiter(std::string_view delimiter) const {
  std::size_t size = header_.text_size();
  for (const auto& segment : segments_) size += delimiter.size() + segment.text_size();
  std::string out;
  out.reserve(size);
  header_.append_to(out);
  for (const auto& segment : segments_) {
    out += delimiter;
    segment.append_to(out);
  }
  const std::string_view trimmed = trim_white_space(out);
  if (trimmed.size() != out.size()) {
    out = std::string(trimmed);
  }
  return out;
}

std::string Message::to_hl7_string() const {
  return to_string_with_delimiter(std::string_view(&kSegmentSeparator, 1));
}

Message Message::derive_ack_message(std::optional<std::string_view> error) const {
  return AckMessage::from_message(*this, error);
}

Message AckMessage::from_message(const Message& message, std::optional<std::string_view> error) {
  return from_message(message, error, now_utc());
}

Message AckMessage::from_message(const Message& message, std::optional<std::string_view> error,
                                 Timestamp at) {
  const Header& received = message.header();
  // Sender and receiver swap places; the header rule gives the acknowledgement its own
  // control identifier.
  constexpr std::size_t kSwapped[] = {5, 6, 3, 4};
  // Sized once: a sender may name itself with megabytes.
  std::size_t size = 64 + received.field(11).text().size() + received.field(12).text().size();
  for (std::size_t index : kSwapped) size += received.field(index).text().size();
  std::string header_text;
  header_text.reserve(size);
  header_text += "MSH|^~\\&|";
  for (std::size_t index : kSwapped) {
    header_text += received.field(index).text();
    header_text += '|';
  }
  header_text += hl7_timestamp(at);
  header_text += "||ACK||";
  header_text += received.field(11).text();
  header_text += '|';
  header_text += received.field(12).text();

  Message ack(Header::parse(header_text));
  std::string msa = error ? "MSA|AE|" : "MSA|AA|";
  msa += received.id();
  msa += '|';
  if (error) msa += *error;
  ack.add_segment(Segment(msa));
  return ack;
}

}  // namespace pelorin::parser
