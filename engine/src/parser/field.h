#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/component.h"
#include "parser/parts.h"

namespace pelorin::parser {

// One repetition of a field: a list of components, written joined by "^".
class FieldRepeat {
 public:
  // One component holding one empty subcomponent.
  FieldRepeat() = default;
  // Splits on "^", keeping empty pieces; each piece becomes a Component.
  explicit FieldRepeat(std::string_view text) : parts_(text) {}

  std::size_t size() const { return parts_.count(kLevels); }
  // The component at a 0-based index; beyond the end, one without subcomponents (as
  // empty_component()).
  Component component(std::size_t index) const;
  std::vector<Component> components() const;

  // Sets the subcomponent at the 1-based positions, adding empty parts up to it.
  void set_value(std::string_view value, std::optional<std::size_t> component = std::nullopt,
                 std::optional<std::size_t> subcomponent = std::nullopt);

  std::string_view text() const { return parts_.text(); }
  std::string to_string() const { return std::string(text()); }

 private:
  friend class Field;
  friend const FieldRepeat& empty_field_repeat();
  static constexpr std::string_view kLevels = "^&";
  explicit FieldRepeat(Parts parts) : parts_(std::move(parts)) {}

  Parts parts_;
};

// A field of a segment: its repetitions, written joined by "~".
class Field {
 public:
  // One repetition holding one component holding one empty subcomponent; empty text.
  Field() = default;
  // Splits on "~", keeping empty pieces; each piece becomes a FieldRepeat.
  explicit Field(std::string_view text) : parts_(text) {}

  std::size_t size() const { return parts_.count(kLevels); }
  // The repetition at a 0-based index; beyond the end, one without components (as
  // empty_field_repeat()).
  FieldRepeat repetition(std::size_t index) const;
  std::vector<FieldRepeat> repetitions() const;

  // Replaces one subcomponent by `value`; each position is 1-based and optional (absent or 0
  // means the first). Missing repetitions, components and subcomponents up to the position are
  // added empty; nothing else changes, so setting APP^1.2.3^ISO to NEW gives NEW^1.2.3^ISO.
  void set_value(std::string_view value, std::optional<std::size_t> repetition = std::nullopt,
                 std::optional<std::size_t> component = std::nullopt,
                 std::optional<std::size_t> subcomponent = std::nullopt);

  std::string_view text() const { return parts_.text(); }
  std::string to_string() const { return std::string(text()); }

 private:
  static constexpr std::string_view kLevels = "~^&";

  Parts parts_;
};

// The repetition read where a field has none at the asked index: no components at all, empty
// text. Shared and never changed.
const FieldRepeat& empty_field_repeat();
// The field read where a segment has none at the asked index: made from empty text.
const Field& empty_field();

}  // namespace pelorin::parser
