#pragma once

#include <string>
#include <vector>

#include "metrics/family.h"

namespace pelorin::metrics {

// What every metric declares once: its name, help text, type and label names.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<std::string> label_names;
};

// Anything the registry can gather: one metric family.
class Collector {
 public:
  // Throws pelorin::Error when the name or a label name is malformed or a label name repeats.
  explicit Collector(Desc desc);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Desc& desc() const noexcept { return desc_; }
  // The family with one sample per child; no samples when no child exists yet.
  virtual MetricFamily collect() const = 0;

 protected:
  MetricFamily empty_family() const;

 private:
  Desc desc_;
};

}  // namespace pelorin::metrics
