// A field made from any text takes a series of set_value calls at any positions. After each,
// the value reads back at its position and every subcomponent that existed elsewhere reads as
// before; the text form always parses back as a field of the same shape when the values hold
// no separator.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parser/field.h"

namespace {

using pelorin::parser::Field;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "field_fuzz: %s\n", what);
    std::abort();
  }
}

// Every subcomponent by its 0-based (repetition, component, subcomponent).
struct Cell {
  std::size_t r, c, s;
  std::string value;
};

std::vector<Cell> cells(const Field& field) {
  std::vector<Cell> out;
  const auto repetitions = field.repetitions();
  for (std::size_t r = 0; r < repetitions.size(); ++r) {
    const auto components = repetitions[r].components();
    for (std::size_t c = 0; c < components.size(); ++c) {
      const auto subcomponents = components[c].subcomponents();
      for (std::size_t s = 0; s < subcomponents.size(); ++s) {
        out.push_back({r, c, s, subcomponents[s]});
      }
    }
  }
  return out;
}

std::string at(const Field& field, std::size_t r, std::size_t c, std::size_t s) {
  return field.repetition(r).component(c).subcomponent(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Field field(provider.ConsumeRandomLengthString(256));
  // A field made from text is split on every separator in it, so it starts plain.
  bool plain = true;
  for (int step = 0; step < 8 && provider.remaining_bytes() > 0; ++step) {
    // Positions are 1-based; 0 means the first, as absent does. Kept small so a field stays
    // small and an input stays quick.
    const std::size_t r = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
    const std::size_t c = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
    const std::size_t s = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
    const std::string value = provider.ConsumeRandomLengthString(32);
    const auto before = cells(field);

    field.set_value(value, r, c, s);

    const std::size_t ri = r == 0 ? 0 : r - 1;
    const std::size_t ci = c == 0 ? 0 : c - 1;
    const std::size_t si = s == 0 ? 0 : s - 1;
    check(at(field, ri, ci, si) == value, "set value does not read back");
    for (const Cell& cell : before) {
      if (cell.r == ri && cell.c == ci && cell.s == si) continue;
      check(at(field, cell.r, cell.c, cell.s) == cell.value, "another subcomponent changed");
    }
    if (value.find_first_of("~^&") != std::string::npos) plain = false;
    if (plain) {
      // Without separators in any value the text alone holds the whole shape.
      const Field copy(field.text());
      check(cells(copy).size() == cells(field).size(), "text form has another shape");
    }
  }
  return 0;
}
