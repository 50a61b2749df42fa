#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::parser {

// The stored form of a field, a repetition or a component: its text form, and where in that
// text its separators stand. `levels` names the separators from the outermost in: "~^&" for a
// field, "^&" for a repetition, "&" for a component.
//
// A value made from text is split on every separator character of its levels, so the text
// alone says where the parts are and nothing else is kept: parsing a field is one copy of its
// text, and writing it is one append. Only when a set value itself holds a separator character
// (a subcomponent "A^B") are the positions of the real separators kept beside the text.
class Parts {
 public:
  // One empty part.
  Parts() = default;
  explicit Parts(std::string_view text) : text_(text) {}
  // No parts at all; its text is empty too.
  static Parts none();

  std::string_view text() const { return text_; }
  bool has_parts() const { return !no_parts_; }

  // The number of parts split on levels[0].
  std::size_t count(std::string_view levels) const;
  // The parts split on levels[0], each for the levels after it.
  std::vector<Parts> split(std::string_view levels) const;
  // The part at `index` split on levels[0], or no parts beyond the end.
  Parts part(std::string_view levels, std::size_t index) const;

  // Replaces the innermost part found by one 0-based index per level (indexes.size() ==
  // levels.size()), adding empty parts up to it on every level.
  void set_value(std::string_view levels, std::span<const std::size_t> indexes,
                 std::string_view value);

 private:
  Parts(std::string_view text, std::vector<std::size_t> separators, std::string_view levels);

  // Where the separators stand, ascending.
  std::vector<std::size_t> separator_positions(std::string_view levels) const;

  std::string text_;
  // Used only when `explicit_`: otherwise every character of the levels in the text is one.
  std::vector<std::size_t> separators_;
  bool explicit_ = false;
  bool no_parts_ = false;
};

}  // namespace pelorin::parser
