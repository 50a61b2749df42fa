#pragma once

#include <concepts>
#include <string>
#include <utility>

#include "metrics/collector.h"

namespace pelorin::metrics {

// A metric without labels: one Counter or Gauge that is its own family and always has its one
// sample. Use it as the cell itself: worker_active().inc().
template <class Cell>
requires std::default_initializable<Cell>
class Unlabeled final : public Collector, public Cell {
 public:
  // Throws pelorin::Error on a malformed name.
  Unlabeled(std::string name, std::string help)
      : Collector(Desc{std::move(name), std::move(help), Cell::kType, {}}) {}

  MetricFamily collect() const override {
    MetricFamily family = empty_family();
    family.samples.push_back(Sample{{}, this->sample()});
    return family;
  }
};

}  // namespace pelorin::metrics
