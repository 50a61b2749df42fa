// Hot-path cost of the engine's metrics and the cost of one full scrape.
//   build/bench/metrics_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "metrics/metrics.h"

namespace {

namespace metrics = pelorin::metrics;

// What a call site does per event: find the child by its label values, then add 1.
void BM_CounterIncWithLabels(benchmark::State& state) {
  // The registry is initialised before the first lookup.
  metrics::init();
  for (auto _ : state) {
    // Each iteration looks the child up by its two label values and then increments it, so the
    // figure includes the lookup.
    metrics::sink_deliveries_total().with("webhook", "success").inc();
  }
  // The iteration count is reported as items, so the output shows increments per second.
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 4) runs with 1, 2 and 4 threads on the same child; UseRealTime reports wall time,
// which shows contention between threads.
BENCHMARK(BM_CounterIncWithLabels)->ThreadRange(1, 4)->UseRealTime();

// The same with the child looked up once and kept.
void BM_CounterIncCachedChild(benchmark::State& state) {
  // The child reference is taken once outside the loop, so iterations measure inc() alone.
  metrics::Counter& child = metrics::messages_received_total().with("tcp");
  for (auto _ : state) child.inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncCachedChild)->ThreadRange(1, 4)->UseRealTime();

void BM_HistogramObserveWithLabels(benchmark::State& state) {
  for (auto _ : state) {
    // Each observation repeats the label lookup and records 1500 µs.
    metrics::sink_delivery_duration_seconds().with("webhook").observe_duration(
        std::chrono::microseconds(1500));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserveWithLabels)->ThreadRange(1, 4)->UseRealTime();

// A busy engine's registry: all 23 families with samples, a few children each.
void populate() {
  metrics::init();
  for (const char* source : {"tcp", "file"}) {
    metrics::messages_received_total().with(source).inc();
    metrics::messages_processed_total().with(source).inc();
    metrics::messages_failed_total().with(source, "parse").inc();
    metrics::queue_processing_duration_seconds().with(source).observe(0.02);
  }
  metrics::queue_depth().with("cancelled").set(1);
  for (int worker = 0; worker < 4; ++worker) {
    const std::string id = std::to_string(worker);
    metrics::worker_messages_processed_total().with(id).inc();
    metrics::worker_errors_total().with(id, "delivery").inc();
  }
  metrics::sink_deliveries_total().with("webhook", "failure").inc();
  metrics::sink_delivery_duration_seconds().with("webhook").observe(0.05);
  metrics::sink_retries_total().with("webhook").inc();
  metrics::tcp_connections_total().with("accepted").inc();
  metrics::tcp_acks_sent_total().with("AA").inc();
  metrics::tcp_bytes_received_total().with("127.0.0.1").inc_by(1000);
  metrics::files_processed_total().with("success").inc();
  metrics::files_moved_total().with("processed").inc();
  metrics::file_processing_duration_seconds().with("success").observe(0.1);
  for (const char* endpoint : {"/livez", "/readyz", "/api/stats", "/api/messages",
                               "/api/messages/:id", "/api/config", "/metrics"}) {
    // Seven endpoints each get one request count and one duration sample.
    metrics::record_http_request(endpoint, "GET", 200);
    metrics::record_http_request_duration(endpoint, "GET", std::chrono::milliseconds(2));
  }
  metrics::config_reloads_total().with("success").inc();
}

void BM_CollectAll23Families(benchmark::State& state) {
  // populate() runs once before timing, so the loop measures only collect_metrics over a filled
  // registry.
  populate();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics::collect_metrics();
    bytes = text.size();
    // Keeps the compiler from dropping the otherwise unused result.
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Bytes processed is iterations times the last scrape's size, so the report shows scrape output
  // per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CollectAll23Families);

}  // namespace

BENCHMARK_MAIN();
