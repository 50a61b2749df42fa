#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"

namespace pelorin::metrics {

// A family of `Cell`s (Counter, Gauge, Histogram) told apart by N label values. A child is
// created the first time its combination of values is used and then lives as long as the
// family, so a reference returned by with() may be kept and used from any thread.
//
// Finding an existing child takes no lock: children sit in an open-addressing table of atomic
// pointers that is only ever added to. Creation takes the family's mutex, and growing the table
// publishes a new one while keeping the old ones alive for readers still scanning them.
template <class Cell, std::size_t N>
class MetricVec final : public Collector {
  static_assert(N > 0, "a family without labels is an Unlabeled metric");

 public:
  using Options = typename Cell::Options;

  // Throws pelorin::Error on a malformed name or label name, or bad options.
  MetricVec(std::string name, std::string help, std::array<std::string, N> label_names,
            Options options = {})
      : Collector(Desc{std::move(name), std::move(help), Cell::kType,
                       std::vector<std::string>(label_names.begin(), label_names.end())}),
        options_(std::move(options)) {
    if constexpr (requires { Cell::check_options(options_); }) Cell::check_options(options_);
    tables_.push_back(std::make_unique<Table>(kInitialCapacity));
    table_.store(tables_.back().get(), std::memory_order_release);
  }

  // The child for these label values (one per label name, in declared order).
  template <class... V>
  requires(sizeof...(V) == N && (std::convertible_to<const V&, std::string_view> &&
                                 ...)) Cell& with(const V&... values) {
    return with_values({std::string_view(values)...});
  }

  Cell& with_values(const std::array<std::string_view, N>& values) {
    const std::size_t hash = hash_values(values);
    if (Cell* cell = find(*table_.load(std::memory_order_acquire), hash, values)) return *cell;
    std::lock_guard lock(mutex_);
    return create_locked(hash, values);
  }

  // As with_values, for label values that come from outside: once the family holds
  // `max_children` children, a combination it has not seen gets the child of `overflow`
  // instead (which may be the one child past the bound), so the family cannot grow without end.
  Cell& with_values_bounded(const std::array<std::string_view, N>& values, std::size_t max_children,
                            const std::array<std::string_view, N>& overflow) {
    const std::size_t hash = hash_values(values);
    if (Cell* cell = find(*table_.load(std::memory_order_acquire), hash, values)) return *cell;
    std::lock_guard lock(mutex_);
    if (nodes_.size() < max_children) return create_locked(hash, values);
    // Made meanwhile by another thread, or past the bound.
    if (Cell* cell = find(*table_.load(std::memory_order_relaxed), hash, values)) return *cell;
    return create_locked(hash_values(overflow), overflow);
  }

  // Children ordered by their label values (byte order, first label first).
  MetricFamily collect() const override {
    std::vector<const Node*> nodes;
    {
      std::lock_guard lock(mutex_);
      nodes.reserve(nodes_.size());
      for (const auto& node : nodes_) nodes.push_back(node.get());
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const Node* a, const Node* b) { return a->values < b->values; });
    MetricFamily family = empty_family();
    family.samples.reserve(nodes.size());
    for (const Node* node : nodes) {
      family.samples.push_back(Sample{
          std::vector<std::string>(node->values.begin(), node->values.end()), node->cell.sample()});
    }
    return family;
  }

 private:
  static constexpr std::size_t kInitialCapacity = 8;

  struct Node {
    Node(std::size_t h, const std::array<std::string_view, N>& v, const Options& options)
        : hash(h), cell(options) {
      for (std::size_t i = 0; i < N; ++i) values[i] = v[i];
    }
    std::size_t hash;
    std::array<std::string, N> values;
    Cell cell;
  };

  struct Table {
    explicit Table(std::size_t capacity)
        : mask(capacity - 1), slots(std::make_unique<std::atomic<Node*>[]>(capacity)) {}
    std::size_t mask;  // capacity - 1; the capacity is a power of two
    std::unique_ptr<std::atomic<Node*>[]> slots;
  };

  static std::size_t hash_values(const std::array<std::string_view, N>& values) noexcept {
    std::size_t hash = 0;
    for (std::string_view v : values) {
      hash ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
  }

  static bool same_values(const Node& node, const std::array<std::string_view, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
      if (node.values[i] != values[i]) return false;
    }
    return true;
  }

  static Cell* find(const Table& table, std::size_t hash,
                    const std::array<std::string_view, N>& values) noexcept {
    for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
      Node* node = table.slots[i].load(std::memory_order_acquire);
      if (node == nullptr) return nullptr;
      if (node->hash == hash && same_values(*node, values)) return &node->cell;
    }
  }

  static void place(Table& table, Node* node) noexcept {
    std::size_t i = node->hash & table.mask;
    while (table.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table.mask;
    table.slots[i].store(node, std::memory_order_release);
  }

  // Holding mutex_.
  Cell& create_locked(std::size_t hash, const std::array<std::string_view, N>& values) {
    Table* table = table_.load(std::memory_order_relaxed);
    // Another thread may have created it, or grown the table, since our lock-free look.
    if (Cell* cell = find(*table, hash, values)) return *cell;

    auto node = std::make_unique<Node>(hash, values, options_);
    // Keep the table at most half full so that probes stay short and always end at a gap.
    if ((nodes_.size() + 1) * 2 > table->mask + 1) {
      auto grown = std::make_unique<Table>((table->mask + 1) * 2);
      for (const auto& existing : nodes_) place(*grown, existing.get());
      table = grown.get();
      tables_.push_back(std::move(grown));
      table_.store(table, std::memory_order_release);
    }
    Node* raw = node.get();
    nodes_.push_back(std::move(node));
    place(*table, raw);
    return raw->cell;
  }

  const Options options_;
  std::atomic<Table*> table_{nullptr};
  mutable std::mutex mutex_;  // creation and gathering only
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Table>> tables_;  // every table ever published, newest last
};

template <std::size_t N>
using CounterVec = MetricVec<Counter, N>;
template <std::size_t N>
using GaugeVec = MetricVec<Gauge, N>;
template <std::size_t N>
using HistogramVec = MetricVec<Histogram, N>;

}  // namespace pelorin::metrics
