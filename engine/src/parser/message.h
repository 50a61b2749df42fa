#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "parser/segment.h"

namespace pelorin::parser {

// An HL7 v2 message: the MSH header and the other segments in input order, separated by a
// carriage return in text. A plain value: copies share nothing.
class Message {
 public:
  explicit Message(Header header) : header_(std::move(header)) {}

  // Parses UTF-8 text. White space (the Unicode White_Space set) is removed from both ends and
  // the rest is split into segments on carriage returns only; empty segments are skipped.
  // Fails with "Empty message", "Message must start with MSH segment" or "Cannot add MSH
  // segment (use header)", or "Message has more than 1000000 fields and segments" for text that
  // would take far more memory than its size. Nothing else is validated.
  static Message parse(std::string_view text);

  const Header& header() const { return header_; }
  Header& header() { return header_; }
  // The segments after the header; none of them is named MSH.
  const std::vector<Segment>& segments() const { return segments_; }

  // Appends a segment; fails with "Cannot add MSH segment (use header)", adding nothing, when
  // its name is exactly "MSH".
  void add_segment(Segment segment);

  // The header and every segment joined by `delimiter`, white space removed at both ends.
  std::string to_string_with_delimiter(std::string_view delimiter) const;
  // The text form with carriage returns between segments; what the queue stores.
  std::string to_hl7_string() const;

  // The acknowledgement of this message (see AckMessage).
  Message derive_ack_message(std::optional<std::string_view> error) const;

 private:
  Header header_;
  std::vector<Segment> segments_;
};

// Builds the general acknowledgement of a received message: a header that swaps sender and
// receiver, MSH-7 the current UTC time as 14 digits, MSH-9 "ACK", a new control identifier,
// MSH-11 and MSH-12 copied; then MSA with "AA" (or "AE" when an error text is given), the
// received control identifier and the error text.
class AckMessage {
 public:
  static Message from_message(const Message& message, std::optional<std::string_view> error);
  // The same at a given time.
  static Message from_message(const Message& message, std::optional<std::string_view> error,
                              Timestamp at);
};

}  // namespace pelorin::parser
