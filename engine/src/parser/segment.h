#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/field.h"

namespace pelorin::parser {

// One segment: a list of fields, written joined by "|". Field 0 is the segment's name.
class Segment {
 public:
  // A segment without fields; its name reads as empty.
  Segment() = default;
  // Splits on "|" without trimming, keeping empty pieces ("PID|1||" has four fields); each
  // piece becomes a Field.
  explicit Segment(std::string_view text);
  explicit Segment(std::vector<Field> fields) : fields_(std::move(fields)) {}

  std::span<const Field> fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  // The field at an index, or the shared empty field beyond the end.
  const Field& field(std::size_t index) const;
  // The text form of field 0.
  std::string name() const { return field(0).to_string(); }

  // Adds empty fields up to `index`, then replaces the first subcomponent of that field's
  // first component of its first repetition.
  void set_value(std::string_view value, std::size_t index);

  std::string to_string() const;
  void append_to(std::string& out) const;
  std::size_t text_size() const;

 private:
  std::vector<Field> fields_;
};

// The MSH segment. Index 0 holds "MSH", index 1 the field separator "|" (MSH-1), index 2 the
// encoding characters (MSH-2), and index i holds MSH-i.
class Header {
 public:
  // Builds the header from the first segment of a message, which must be "MSH" alone or begin
  // with "MSH|"; anything else fails with "Message must start with MSH segment". MSH-2 is the
  // text after "MSH|" up to the next "|", kept as declared, or "^~\&" when absent or empty;
  // the fields after it are split on the fixed separators. A header without MSH-10 (or with
  // an empty one) is filled up to MSH-10 and given a new UUID as its control identifier.
  static Header parse(std::string_view text);

  std::span<const Field> fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  const Field& field(std::size_t index) const;
  // As Segment::set_value: index i is MSH-i.
  void set_value(std::string_view value, std::size_t index);

  // The text forms of MSH-3, MSH-4 and MSH-10, empty where the header is shorter.
  std::string sending_application() const;
  std::string sending_facility() const;
  std::string id() const;
  // The first and second components of the first repetition of MSH-9 (ADT and A01 of
  // ADT^A01^ADT_A01), empty where they do not exist.
  std::string message_type() const;
  std::string trigger_event() const;

  // "MSH", the field separator, MSH-2, then every further field after a "|": the standard
  // start "MSH|^~\&|" for a parsed header.
  std::string to_string() const;
  void append_to(std::string& out) const;
  std::size_t text_size() const;

 private:
  Header() = default;

  std::vector<Field> fields_;
};

}  // namespace pelorin::parser
