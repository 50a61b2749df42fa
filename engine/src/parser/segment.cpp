/*
 * Splits segment text into fields on "|" and joins fields back with "|", both for ordinary
 * segments and for the MSH header, whose first two fields hold the separators themselves. Both
 * classes share helpers: reads past the end return the shared empty field, and writes past the end
 * pad with empty fields. Header::parse builds MSH-1 and MSH-2 by hand before splitting the rest.
 * append_to and text_size follow the same layout, so the reserve in to_string fits exactly.
 */
#include "parser/segment.h"

#include <algorithm>
#include <optional>

#include "common/error.h"
#include "common/uuid.h"

namespace pelorin::parser {

namespace {

constexpr std::string_view kHeaderName = "MSH";
constexpr std::string_view kEncodingCharacters = "^~\\&";
// MSH-10, the message control identifier.
constexpr std::size_t kControlIdIndex = 10;

const Field& field_at(const std::vector<Field>& fields, std::size_t index) {
  // Reading never adds fields; past the end the answer is empty_field().
  return index < fields.size() ? fields[index] : empty_field();
}

void set_field_value(std::vector<Field>& fields, std::string_view value, std::size_t index) {
  // Padding fields are default Fields: index 5 on a 3-field segment adds fields 3 to 5.
  if (fields.size() <= index) fields.resize(index + 1);
  fields[index].set_value(value);
}

// Appends one Field per piece of `text` split on "|", keeping empty pieces.
void split_fields(std::vector<Field>& fields, std::string_view text) {
  // One field per "|" plus one, so the appends never reallocate; an empty text still yields one
  // empty field.
  fields.reserve(fields.size() + std::count(text.begin(), text.end(), '|') + 1);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('|', start)) != std::string_view::npos; start = end + 1) {
    fields.emplace_back(text.substr(start, end - start));
  }
  fields.emplace_back(text.substr(start));
}

std::size_t joined_size(std::span<const Field> fields) {
  // Each "|" between fields counts one: "PID", "1" and "" give 2 + 4 = 6, the size of "PID|1|".
  std::size_t size = fields.empty() ? 0 : fields.size() - 1;
  for (const Field& field : fields) size += field.text().size();
  return size;
}

}  // namespace

Segment::Segment(std::string_view text) {
  split_fields(fields_, text);
}

const Field& Segment::field(std::size_t index) const {
  return field_at(fields_, index);
}

void Segment::set_value(std::string_view value, std::size_t index) {
  set_field_value(fields_, value, index);
}

std::string Segment::to_string() const {
  std::string out;
  out.reserve(text_size());
  append_to(out);
  return out;
}

void Segment::append_to(std::string& out) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += '|';
    out += fields_[i].text();
  }
}

std::size_t Segment::text_size() const {
  return joined_size(fields_);
}

Header Header::parse(std::string_view text) {
  // The name ends at the first "|": "MSHX|..." is not a header.
  if (!text.starts_with(kHeaderName) ||
      (text.size() > kHeaderName.size() && text[kHeaderName.size()] != '|')) {
    throw Error("Message must start with MSH segment");
  }
  // MSH-2 is what stands between the first and the second "|".
  std::string_view encoding;
  std::optional<std::string_view> rest;
  // With nothing after "MSH", encoding stays empty and the default applies; with no second "|",
  // the whole remainder is MSH-2 and no further field is split.
  if (text.size() > kHeaderName.size()) {
    const std::string_view after_separator = text.substr(kHeaderName.size() + 1);
    const std::size_t end = after_separator.find('|');
    encoding = after_separator.substr(0, end);
    if (end != std::string_view::npos) rest = after_separator.substr(end + 1);
  }

  Header header;
  auto& fields = header.fields_;
  // The header ends with at least 11 fields, because MSH-10 is always filled below.
  fields.reserve(kControlIdIndex + 1);
  fields.emplace_back(kHeaderName);
  // MSH-1 and MSH-2 hold the separators themselves, each as a single value.
  fields.emplace_back();
  fields.back().set_value("|");
  fields.emplace_back();
  fields.back().set_value(encoding.empty() ? kEncodingCharacters : encoding);
  if (rest) split_fields(fields, *rest);

  // "MSH|^~\&|APP|FAC" yields fields only up to MSH-4, so it is padded to index 10 and gets a new
  // UUID there.
  if (fields.size() <= kControlIdIndex || fields[kControlIdIndex].text().empty()) {
    set_field_value(fields, new_uuid_v4(), kControlIdIndex);
  }
  return header;
}

const Field& Header::field(std::size_t index) const {
  return field_at(fields_, index);
}

void Header::set_value(std::string_view value, std::size_t index) {
  set_field_value(fields_, value, index);
}

std::string Header::sending_application() const {
  return field(3).to_string();
}
std::string Header::sending_facility() const {
  return field(4).to_string();
}
std::string Header::id() const {
  return field(kControlIdIndex).to_string();
}
std::string Header::message_type() const {
  return field(9).repetition(0).component(0).to_string();
}
std::string Header::trigger_event() const {
  return field(9).repetition(0).component(1).to_string();
}

std::string Header::to_string() const {
  std::string out;
  out.reserve(text_size());
  append_to(out);
  return out;
}

// Written field by field rather than joined: MSH-1 is the field separator itself, so the text
// starts "MSH|^~\&|" and no other segment's text ever needs rewriting.
void Header::append_to(std::string& out) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // The stored text of MSH-1 is never written; MSH-2 follows its "|" with no separator of its
    // own.
    if (i == 1) {
      out += '|';
    } else {
      if (i > 2) out += '|';
      out += fields_[i].text();
    }
  }
}

std::size_t Header::text_size() const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Mirrors append_to: "MSH", "|", "^~\&", "APP" give 3 + 1 + 4 + 4 = 12, the length of
    // "MSH|^~\&|APP".
    size += i == 1 ? 1 : fields_[i].text().size() + (i > 2 ? 1 : 0);
  }
  return size;
}

}  // namespace pelorin::parser
