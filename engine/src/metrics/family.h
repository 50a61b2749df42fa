#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelorin::metrics {

enum class MetricType { Counter, Gauge, Histogram };

// One histogram child as gathered: cumulative counts per finite upper bound (the "+Inf"
// bucket is `count`), the sum and the number of observations.
struct HistogramValue {
  std::vector<std::pair<double, std::uint64_t>> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

// Counters gather as unsigned, gauges as signed integers.
using SampleValue = std::variant<std::uint64_t, std::int64_t, HistogramValue>;

// One child of a family: its label values (in the order of the family's label names).
struct Sample {
  std::vector<std::string> label_values;
  SampleValue value;
};

// What gathering yields for one metric, ready for the text encoder.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<std::string> label_names;
  std::vector<Sample> samples;
};

}  // namespace pelorin::metrics
