/*
 * Reads and edits a Component through its Parts, always at the single "&" level; empty_component()
 * holds one static Component built from Parts::none().
 */
#include "parser/component.h"

namespace pelorin::parser {

Subcomponent Component::subcomponent(std::size_t index) const {
  return Subcomponent(parts_.part(kLevels, index).text());
}

std::vector<Subcomponent> Component::subcomponents() const {
  std::vector<Subcomponent> values;
  for (const Parts& part : parts_.split(kLevels)) values.emplace_back(part.text());
  return values;
}

void Component::set_value(std::string_view value, std::optional<std::size_t> subcomponent) {
  // An absent or 0 position becomes index 0, so the first subcomponent is set.
  const std::size_t indexes[] = {position_index(subcomponent)};
  parts_.set_value(kLevels, indexes, value);
}

const Component& empty_component() {
  static const Component empty(Parts::none());
  return empty;
}

}  // namespace pelorin::parser
