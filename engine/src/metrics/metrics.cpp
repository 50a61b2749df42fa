/*
 * Defines the engine's process-wide metrics and the helpers that update and export them. Each
 * accessor keeps its metric in a function-local static built by create, which constructs the
 * metric and registers a second handle in default_registry(), so each metric exists at most once
 * per process and the registry lists it by name. init calls every accessor and seeds the gauges.
 * The record_ and update_ helpers update children chosen by label values, and collect_metrics
 * gathers the registry and encodes it as text.
 */
#include "metrics/metrics.h"

#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace pelorin::metrics {
namespace {

// Builds the label-name array for a vector metric, with one entry per argument: labels("source",
// "reason") gives a std::array of two strings, the size the two-label metrics below take.
template <class... Names>
std::array<std::string, sizeof...(Names)> labels(Names... names) {
  return {std::string(names)...};
}

// Brace-initializes Histogram::Options from the bucket upper bounds in seconds, which each call
// below lists in ascending order.
Histogram::Options buckets(std::initializer_list<double> bounds) {
  return {bounds};
}

// Creates a metric and hands a second handle to the default registry. Called from the
// once-guard of each accessor's static, so it runs once per process and metric.
template <class Metric, class... Args>
std::shared_ptr<Metric> create(const char* failure_text, Args&&... args) {
  // If construction or registration throws, the error is rethrown as Error carrying failure_text
  // and the original exception. Because the throw happens inside a static's initializer, that
  // static stays uninitialized, and the next call to the same accessor tries to create and
  // register the metric again.
  try {
    auto metric = std::make_shared<Metric>(std::forward<Args>(args)...);
    // Registration follows construction, so a name already in the registry throws here, and the
    // new metric is dropped with its last handle.
    default_registry().register_collector(metric);
    return metric;
  } catch (const std::exception& e) {
    throw Error(failure_text, e);
  }
}

}  // namespace

CounterVec<1>& messages_received_total() {
  // The static shared_ptr keeps the metric alive for the rest of the process, so the returned
  // reference stays valid and every later call returns the same object; each accessor below
  // follows this pattern.
  static const auto metric = create<CounterVec<1>>(
      "Failed to register messages_received_total", "pelorin_messages_received_total",
      "Total number of messages received", labels("source"));
  return *metric;
}

CounterVec<1>& messages_processed_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register messages_processed_total", "pelorin_messages_processed_total",
      "Total number of messages processed successfully", labels("source"));
  return *metric;
}

CounterVec<2>& messages_failed_total() {
  static const auto metric = create<CounterVec<2>>(
      "Failed to register messages_failed_total", "pelorin_messages_failed_total",
      "Total number of messages that failed processing", labels("source", "reason"));
  return *metric;
}

GaugeVec<1>& queue_depth() {
  static const auto metric =
      create<GaugeVec<1>>("Failed to register queue_depth", "pelorin_queue_depth",
                          "Current number of messages in queue by state", labels("state"));
  return *metric;
}

HistogramVec<1>& queue_processing_duration_seconds() {
  // Bounds run from 1 ms to 10 s; the encoder adds the +Inf bucket from the total count, so it is
  // not listed here.
  static const auto metric = create<HistogramVec<1>>(
      "Failed to register queue_processing_duration", "pelorin_queue_processing_duration_seconds",
      "Time spent processing messages in seconds", labels("source"),
      buckets({0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  return *metric;
}

Unlabeled<Gauge>& worker_active() {
  static const auto metric =
      create<Unlabeled<Gauge>>("Failed to register worker_active", "pelorin_worker_active",
                               "Number of currently active workers");
  return *metric;
}

CounterVec<1>& worker_messages_processed_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register worker_messages_processed", "pelorin_worker_messages_processed_total",
      "Total number of messages processed by each worker", labels("worker_id"));
  return *metric;
}

CounterVec<2>& worker_errors_total() {
  static const auto metric = create<CounterVec<2>>(
      "Failed to register worker_errors_total", "pelorin_worker_errors_total",
      "Total number of worker processing errors", labels("worker_id", "error_type"));
  return *metric;
}

CounterVec<2>& sink_deliveries_total() {
  static const auto metric = create<CounterVec<2>>(
      "Failed to register sink_deliveries_total", "pelorin_sink_deliveries_total",
      "Total number of sink delivery attempts", labels("sink_type", "result"));
  return *metric;
}

HistogramVec<1>& sink_delivery_duration_seconds() {
  static const auto metric = create<HistogramVec<1>>(
      "Failed to register sink_delivery_duration", "pelorin_sink_delivery_duration_seconds",
      "Time spent delivering messages to sinks in seconds", labels("sink_type"),
      buckets({0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  return *metric;
}

CounterVec<1>& sink_retries_total() {
  static const auto metric =
      create<CounterVec<1>>("Failed to register sink_retries_total", "pelorin_sink_retries_total",
                            "Total number of sink retry attempts", labels("sink_type"));
  return *metric;
}

CounterVec<1>& tcp_connections_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register tcp_connections_total", "pelorin_tcp_connections_total",
      "Total number of TCP connections accepted", labels("status"));
  return *metric;
}

Unlabeled<Gauge>& tcp_connections_active() {
  static const auto metric = create<Unlabeled<Gauge>>("Failed to register tcp_connections_active",
                                                      "pelorin_tcp_connections_active",
                                                      "Number of currently active TCP connections");
  return *metric;
}

CounterVec<1>& tcp_acks_sent_total() {
  static const auto metric =
      create<CounterVec<1>>("Failed to register tcp_acks_sent_total", "pelorin_tcp_acks_sent_total",
                            "Total number of ACK messages sent", labels("ack_type"));
  return *metric;
}

CounterVec<1>& tcp_bytes_received_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register tcp_bytes_received_total", "pelorin_tcp_bytes_received_total",
      "Total bytes received over TCP", labels("connection_id"));
  return *metric;
}

Counter& tcp_bytes_received_from(std::string_view address) {
  // Passes the address as the single label value, together with the cap kMaxTcpPeerSeries (256)
  // and the fallback value "other"; the bounding itself is done by with_values_bounded, not here.
  return tcp_bytes_received_total().with_values_bounded({address}, kMaxTcpPeerSeries, {"other"});
}

CounterVec<1>& files_processed_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register files_processed_total", "pelorin_files_processed_total",
      "Total number of files processed", labels("result"));
  return *metric;
}

CounterVec<1>& files_moved_total() {
  static const auto metric =
      create<CounterVec<1>>("Failed to register files_moved_total", "pelorin_files_moved_total",
                            "Total number of files moved after processing", labels("destination"));
  return *metric;
}

HistogramVec<1>& file_processing_duration_seconds() {
  static const auto metric = create<HistogramVec<1>>(
      "Failed to register file_processing_duration", "pelorin_file_processing_duration_seconds",
      "Time spent processing files in seconds", labels("result"),
      buckets({0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}));
  return *metric;
}

CounterVec<3>& http_requests_total() {
  static const auto metric = create<CounterVec<3>>(
      "Failed to register http_requests_total", "pelorin_http_requests_total",
      "Total number of HTTP requests", labels("endpoint", "method", "status"));
  return *metric;
}

HistogramVec<2>& http_request_duration_seconds() {
  static const auto metric = create<HistogramVec<2>>(
      "Failed to register http_request_duration", "pelorin_http_request_duration_seconds",
      "HTTP request latency in seconds", labels("endpoint", "method"),
      buckets({0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1}));
  return *metric;
}

Unlabeled<Gauge>& http_connections_active() {
  static const auto metric = create<Unlabeled<Gauge>>(
      "Failed to register http_connections_active", "pelorin_http_connections_active",
      "Number of currently active HTTP connections");
  return *metric;
}

Unlabeled<Gauge>& service_uptime_seconds() {
  static const auto metric = create<Unlabeled<Gauge>>("Failed to register service_uptime",
                                                      "pelorin_service_uptime_seconds",
                                                      "Time since service started in seconds");
  return *metric;
}

CounterVec<1>& config_reloads_total() {
  static const auto metric = create<CounterVec<1>>(
      "Failed to register config_reloads_total", "pelorin_config_reloads_total",
      "Total number of configuration reload attempts", labels("result"));
  return *metric;
}

void init() {
  // Calling every accessor here creates and registers all 23 metrics at start, so a registration
  // failure throws out of init instead of at the first event that touches the metric. In later
  // runs within the same process these calls just return the existing statics.
  messages_received_total();
  messages_processed_total();
  messages_failed_total();
  queue_depth();
  queue_processing_duration_seconds();
  worker_active();
  worker_messages_processed_total();
  worker_errors_total();
  sink_deliveries_total();
  sink_delivery_duration_seconds();
  sink_retries_total();
  tcp_connections_total();
  tcp_connections_active();
  tcp_acks_sent_total();
  tcp_bytes_received_total();
  files_processed_total();
  files_moved_total();
  file_processing_duration_seconds();
  http_requests_total();
  http_request_duration_seconds();
  http_connections_active();
  service_uptime_seconds();
  config_reloads_total();

  // The gauges are statics that outlive an engine run, so they are reset to 0 on every start
  // instead of carrying the previous run's value; counters and histograms are left as they are.
  worker_active().set(0);
  tcp_connections_active().set(0);
  http_connections_active().set(0);
  service_uptime_seconds().set(0);
  // with(state) creates a child for each of these five states up front, so queue_depth has
  // samples, and gather keeps the family, before any queue write sets them.
  for (std::string_view state : {"pending", "processing", "retrying", "completed", "failed"}) {
    queue_depth().with(state).set(0);
  }

  // Reached only when every accessor above returned, since any creation failure throws before this
  // line.
  log::logger(log::Target::Metrics).info("Metrics initialized successfully");
}

void record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status) {
  // A uint16_t has at most five decimal digits (65535), so eight chars always fit; status 404
  // yields the view "404" from digits to end.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  http_requests_total().with(endpoint, method, std::string_view(digits, end)).inc();
}

void record_http_request_duration(std::string_view endpoint, std::string_view method,
                                  std::chrono::nanoseconds duration) {
  // The label values are passed positionally and must follow the endpoint, method order that
  // labels gave this vector.
  http_request_duration_seconds().with(endpoint, method).observe_duration(duration);
}

void update_service_uptime(std::int64_t seconds) {
  service_uptime_seconds().set(seconds);
}

std::string collect_metrics() {
  // gather holds the registry's shared lock only while collecting; encoding works on the returned
  // families, and an Error from encode_text propagates to the caller with no partial text.
  return encode_text(default_registry().gather());
}

}  // namespace pelorin::metrics
