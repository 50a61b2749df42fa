/*
 * Checks a metric's declaration once, at construction, so gathering never has to. It checks the
 * name's shape first, then each label name in declared order: its shape, the histogram-reserved
 * "le" and repeats. empty_family copies the declaration into a family with no samples, which
 * subclasses then fill.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace pelorin::metrics {
namespace {

bool is_letter_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(std::string_view name) {
  // A leading digit is rejected here, and the remaining characters are checked by all_of. For
  // example "rpc:calls_total" passes, while "9a" and "" fail.
  if (name.empty() || is_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_letter_or_underscore(c) || is_digit(c) || c == ':'; });
}

// [a-zA-Z_][a-zA-Z0-9_]*, and names starting with "__" are reserved.
bool valid_label_name(std::string_view name) {
  // The "__" prefix is refused even though it matches the character pattern.
  if (name.empty() || is_digit(name.front()) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_letter_or_underscore(c) || is_digit(c); });
}

}  // namespace

Collector::Collector(Desc desc) : desc_(std::move(desc)) {
  if (!valid_metric_name(desc_.name)) throw Error("Invalid metric name \"" + desc_.name + "\"");
  for (std::size_t i = 0; i < desc_.label_names.size(); ++i) {
    const std::string& label = desc_.label_names[i];
    if (!valid_label_name(label)) throw Error("Invalid label name \"" + label + "\"");
    // A histogram writes its bucket bound as "le"; a label of that name would clash.
    if (desc_.type == MetricType::Histogram && label == "le") {
      throw Error("Label name \"le\" is reserved for histogram buckets");
    }
    // Only the labels before i are searched, so a repeat is reported at its second occurrence:
    // {"a","b","a"} throws when i = 2.
    if (std::find(desc_.label_names.begin(), desc_.label_names.begin() + i, label) !=
        desc_.label_names.begin() + i) {
      throw Error("Duplicate label name \"" + label + "\"");
    }
  }
}

MetricFamily Collector::empty_family() const {
  return MetricFamily{desc_.name, desc_.help, desc_.type, desc_.label_names, {}};
}

}  // namespace pelorin::metrics
