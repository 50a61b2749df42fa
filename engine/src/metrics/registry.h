#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/family.h"

namespace pelorin::metrics {

// A set of metric families, each under a name of its own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a second handle to `collector`; throws pelorin::Error when the name is taken.
  void register_collector(std::shared_ptr<const Collector> collector);

  // Every family that has at least one sample, in ascending byte order of the names.
  // Holds the registry's shared lock while collecting; updates to the metrics never wait.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Collector>, std::less<>> collectors_;
};

// The process-wide registry the engine's metrics live in.
Registry& default_registry();

}  // namespace pelorin::metrics
