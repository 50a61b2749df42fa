#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/parts.h"

namespace pelorin::parser {

// One text value (UTF-8), the smallest part of a message. Escape sequences such as \F\ are
// kept as the characters they are.
using Subcomponent = std::string;

// Turns an optional 1-based position into a 0-based index: absent and 0 both mean the first.
inline std::size_t position_index(std::optional<std::size_t> position) {
  return position && *position > 0 ? *position - 1 : 0;
}

// A list of subcomponents, written joined by "&".
class Component {
 public:
  // One empty subcomponent.
  Component() = default;
  // Splits on "&", keeping empty pieces, so n separators give n + 1 subcomponents.
  explicit Component(std::string_view text) : parts_(text) {}

  std::size_t size() const { return parts_.count(kLevels); }
  // The subcomponent at a 0-based index; empty text beyond the end.
  Subcomponent subcomponent(std::size_t index) const;
  std::vector<Subcomponent> subcomponents() const;

  // Replaces the subcomponent at the 1-based position, adding empty subcomponents up to it.
  void set_value(std::string_view value, std::optional<std::size_t> subcomponent = std::nullopt);

  std::string_view text() const { return parts_.text(); }
  std::string to_string() const { return std::string(text()); }

 private:
  friend class FieldRepeat;
  friend const Component& empty_component();
  static constexpr std::string_view kLevels = "&";
  explicit Component(Parts parts) : parts_(std::move(parts)) {}

  Parts parts_;
};

// The component read where a repetition has none at the asked index: no subcomponents at all,
// empty text. Shared and never changed.
const Component& empty_component();

}  // namespace pelorin::parser
