/*
 * Builds FieldRepeat and Field views over their Parts. Reading one index, or splitting, wraps each
 * piece in the next level down. set_value turns its 1-based positions into one 0-based index per
 * level and hands them to Parts with the level string.
 */
#include "parser/field.h"

namespace pelorin::parser {

Component FieldRepeat::component(std::size_t index) const {
  return Component(parts_.part(kLevels, index));
}

std::vector<Component> FieldRepeat::components() const {
  std::vector<Component> components;
  for (Parts& part : parts_.split(kLevels)) components.push_back(Component(std::move(part)));
  return components;
}

void FieldRepeat::set_value(std::string_view value, std::optional<std::size_t> component,
                            std::optional<std::size_t> subcomponent) {
  // Positions 3 and 2 become indexes {2, 1}, which name the second subcomponent of the third
  // component.
  const std::size_t indexes[] = {position_index(component), position_index(subcomponent)};
  parts_.set_value(kLevels, indexes, value);
}

FieldRepeat Field::repetition(std::size_t index) const {
  return FieldRepeat(parts_.part(kLevels, index));
}

std::vector<FieldRepeat> Field::repetitions() const {
  std::vector<FieldRepeat> repetitions;
  for (Parts& part : parts_.split(kLevels)) repetitions.push_back(FieldRepeat(std::move(part)));
  return repetitions;
}

void Field::set_value(std::string_view value, std::optional<std::size_t> repetition,
                      std::optional<std::size_t> component,
                      std::optional<std::size_t> subcomponent) {
  const std::size_t indexes[] = {position_index(repetition), position_index(component),
                                 position_index(subcomponent)};
  parts_.set_value(kLevels, indexes, value);
}

const FieldRepeat& empty_field_repeat() {
  static const FieldRepeat empty(Parts::none());
  return empty;
}

const Field& empty_field() {
  // Unlike empty_field_repeat(), this is a default-constructed Field, not one made from
  // Parts::none().
  static const Field empty;
  return empty;
}

}  // namespace pelorin::parser
