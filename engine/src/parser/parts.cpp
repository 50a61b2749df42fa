/*
 * Stores a field, repetition or component as its text, with separator positions either implied by
 * the text or kept beside it, and cuts parts out of it or rewrites them. count, split and part
 * read one level at a time and return Parts for the inner levels. part passes on the inner
 * positions it collected, so a value stays explicit only while it needs to. set_value narrows
 * through every level, padding with separators, then replaces the innermost text and shifts the
 * positions.
 */
#include "parser/parts.h"

#include <algorithm>
#include <utility>

namespace pelorin::parser {

namespace {

bool holds_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

// Unlike a default Parts, which is one empty part: count gives 0 here, and every part of it is
// none again.
Parts Parts::none() {
  Parts parts;
  parts.no_parts_ = true;
  return parts;
}

Parts::Parts(std::string_view text, std::vector<std::size_t> separators, std::string_view levels)
    : text_(text) {
  // A part cut out of a value with kept separators keeps them only while it still needs them.
  const auto in_levels = [&](char c) { return levels.find(c) != std::string_view::npos; };
  // Positions are kept only when counting level characters would give another answer, that is when
  // some such character in the text is data rather than a separator.
  if (static_cast<std::size_t>(std::count_if(text_.begin(), text_.end(), in_levels)) !=
      separators.size()) {
    separators_ = std::move(separators);
    explicit_ = true;
  }
}

std::vector<std::size_t> Parts::separator_positions(std::string_view levels) const {
  // Both branches give ascending positions, which the lower_bound in set_value relies on.
  if (explicit_) return separators_;
  std::vector<std::size_t> positions;
  for (std::size_t pos = text_.find_first_of(levels); pos != std::string::npos;
       pos = text_.find_first_of(levels, pos + 1)) {
    positions.push_back(pos);
  }
  return positions;
}

std::size_t Parts::count(std::string_view levels) const {
  if (no_parts_) return 0;
  const char separator = levels.front();
  // For "a~b" with "~^&" this gives 2; an empty text gives 1.
  if (!explicit_) return std::count(text_.begin(), text_.end(), separator) + 1;
  return std::count_if(separators_.begin(), separators_.end(),
                       [&](std::size_t pos) { return text_[pos] == separator; }) +
         1;
}

std::vector<Parts> Parts::split(std::string_view levels) const {
  std::vector<Parts> parts;
  const std::size_t n = count(levels);
  parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) parts.push_back(part(levels, i));
  return parts;
}

Parts Parts::part(std::string_view levels, std::size_t index) const {
  if (no_parts_) return none();
  const char separator = levels.front();
  const std::string_view inner = levels.substr(1);
  if (!explicit_) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < index; ++i) {
      begin = text_.find(separator, begin);
      if (begin == std::string::npos) return none();
      ++begin;
    }
    // With no further separator, find gives npos and the min ends the part at the text's end:
    // "a^b^c" at index 1 is [2,3), "b".
    const std::size_t end = std::min(text_.find(separator, begin), text_.size());
    return Parts(std::string_view(text_).substr(begin, end - begin));
  }
  std::size_t begin = 0;
  std::size_t found = 0;
  std::vector<std::size_t> inside;
  // Inner separators inside the wanted part are rebased to its start; outer ones count parts.
  for (std::size_t pos : separators_) {
    if (text_[pos] != separator) {
      if (found == index) inside.push_back(pos - begin);
      continue;
    }
    if (found == index) {
      return Parts(std::string_view(text_).substr(begin, pos - begin), std::move(inside), inner);
    }
    ++found;
    begin = pos + 1;
  }
  // found == index here means the wanted part is the last one, running to the end.
  if (found < index) return none();
  return Parts(std::string_view(text_).substr(begin), std::move(inside), inner);
}

void Parts::set_value(std::string_view levels, std::span<const std::size_t> indexes,
                      std::string_view value) {
  std::vector<std::size_t> separators = separator_positions(levels);
  no_parts_ = false;

  // Inserts `count` separators at `at`, shifting what follows.
  const auto insert_separators = [&](std::size_t at, char separator, std::size_t count) {
    text_.insert(at, count, separator);
    // Separators at or after `at` move right, so the separator closing the enclosing part stays
    // after the inserted ones.
    auto first_after = std::lower_bound(separators.begin(), separators.end(), at);
    for (auto it = first_after; it != separators.end(); ++it) *it += count;
    std::vector<std::size_t> added(count);
    for (std::size_t i = 0; i < count; ++i) added[i] = at + i;
    separators.insert(first_after, added.begin(), added.end());
  };

  // Narrows [begin, end) level by level to the part the indexes name, adding empty parts at
  // the end of a level that has too few.
  std::size_t begin = 0;
  std::size_t end = text_.size();
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const char separator = levels[level];
    const std::size_t index = indexes[level];
    std::size_t part_begin = begin;
    std::size_t found = 0;
    std::size_t part_end = end;
    for (std::size_t pos : separators) {
      if (pos < begin || text_[pos] != separator) continue;
      if (pos >= end) break;
      if (found == index) {
        part_end = pos;
        break;
      }
      ++found;
      part_begin = pos + 1;
    }
    // Too few parts means padding at the range end: indexes {2,0,0} on "a" with "~^&" give "a~~"
    // and the empty range [3,3) for the inner levels.
    if (found < index) {
      insert_separators(end, separator, index - found);
      part_begin = part_end = end + (index - found);
    }
    begin = part_begin;
    end = part_end;
  }

  // The innermost part holds no separator; everything after it moves by the change in size.
  text_.replace(begin, end - begin, value);
  for (std::size_t& pos : separators) {
    // Written this way so the unsigned arithmetic never dips below zero when the value is shorter
    // than the text it replaced.
    if (pos >= end) pos = pos - end + begin + value.size();
  }
  // A value without separator characters leaves the text alone enough to locate every separator,
  // so no positions are stored; an explicit value stays explicit.
  if (explicit_ || holds_any(value, levels)) {
    separators_ = std::move(separators);
    explicit_ = true;
  }
}

}  // namespace pelorin::parser
