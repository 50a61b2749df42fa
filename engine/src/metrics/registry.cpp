/*
 * Keeps collectors in a name-ordered map behind a shared mutex: registration takes the exclusive
 * lock and rejects duplicate names, while gather takes the shared lock and drops families without
 * samples.
 */
#include "metrics/registry.h"

#include <mutex>
#include <utility>

#include "common/error.h"

namespace pelorin::metrics {

void Registry::register_collector(std::shared_ptr<const Collector> collector) {
  // The name is read before locking. It stays valid after the move below because it belongs to the
  // collector object, not to the handle.
  const std::string& name = collector->desc().name;
  std::unique_lock lock(mutex_);
  if (collectors_.contains(name)) {
    throw Error("A metric named \"" + name + "\" is already registered");
  }
  collectors_.emplace(name, std::move(collector));
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<MetricFamily> families;
  std::shared_lock lock(mutex_);
  families.reserve(collectors_.size());
  for (const auto& [name, collector] : collectors_) {
    MetricFamily family = collector->collect();
    if (!family.samples.empty()) families.push_back(std::move(family));
  }
  return families;
}

Registry& default_registry() {
  static Registry registry;
  return registry;
}

}  // namespace pelorin::metrics
