#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/gauge.h"
#include "metrics/metric_vec.h"
#include "metrics/unlabeled.h"

// The engine's 23 metrics. Each accessor creates its metric on first use (once per process,
// thread-safe) and registers it in default_registry(); creation failure throws pelorin::Error
// with the text "Failed to register <metric>". Updates are atomic and take no lock once a
// child exists, so call them from any thread; a reference from with() may be kept.
//
//   metrics::messages_received_total().with("tcp").inc();
//   metrics::sink_delivery_duration_seconds().with("webhook").observe_duration(elapsed);
//   metrics::GaugeScope busy(metrics::worker_active());
//
// Next to each accessor: the event that moves it and the label values to use. Label values
// must come from small fixed sets: a child is never removed, so a value per message, per id
// or per raw URL path would grow memory and every scrape without bound.
namespace pelorin::metrics {

// --- Messages (queue inputs and outcomes) -------------------------------------------------

// +1 when a message has been stored in the queue. source: the record's source type in
// lower case, "tcp" (MLLP listener) or "file" (inbox watcher).
CounterVec<1>& messages_received_total();
// +1 when a worker has delivered a message to every sink and marked it complete.
// source: as above, from the record.
CounterVec<1>& messages_processed_total();
// +1 when a message fails: on input ("tcp"/"file") when it cannot be decoded, parsed or stored
// (no record exists), and at a worker each time an attempt ends in mark_failed.
// labels: source, reason = "decode" | "parse" | "enqueue" | "delivery".
CounterVec<2>& messages_failed_total();
// Set after every queue write that changes a state count (enqueue, dequeue, mark, reset,
// cancel, clear) to the count of records in that state, and once when the queue opens.
// state: "pending", "processing", "retrying", "completed", "failed", "cancelled".
GaugeVec<1>& queue_depth();
// Observed per message a worker handled: from dequeue until its record is marked.
// source: as above, from the record.
HistogramVec<1>& queue_processing_duration_seconds();

// --- Workers ------------------------------------------------------------------------------

// Workers holding a message: GaugeScope from dequeue until the record is marked.
Unlabeled<Gauge>& worker_active();
// +1 per message a worker finished (marked complete or failed). worker_id: the worker's
// number in decimal, as in its log lines ("0", "1", ...).
CounterVec<1>& worker_messages_processed_total();
// +1 per failure a worker logs. labels: worker_id, error_type = "dequeue" | "parse" |
// "delivery" | "mark".
CounterVec<2>& worker_errors_total();

// --- Sinks --------------------------------------------------------------------------------

// +1 per delivery attempt to one sink. labels: sink_type = "webhook", result = "success" |
// "failure".
CounterVec<2>& sink_deliveries_total();
// Observed per delivery attempt to one sink, success or not. sink_type: "webhook".
HistogramVec<1>& sink_delivery_duration_seconds();
// +1 per delivery attempt to one sink for a record that had been attempted before
// (attempts > 0 when dequeued). sink_type: "webhook".
CounterVec<1>& sink_retries_total();

// --- MLLP listener ------------------------------------------------------------------------

// +1 per accept: status = "accepted", or "error" when accepting failed.
CounterVec<1>& tcp_connections_total();
// Open MLLP connections: GaugeScope for the life of each connection task.
Unlabeled<Gauge>& tcp_connections_active();
// +1 per acknowledgement written. ack_type: its MSA-1 code ("AA").
CounterVec<1>& tcp_acks_sent_total();
// + the bytes of each read from a connection. connection_id: the peer's address without
// the port (one child per sending system; a per-connection id would add a child per message).
// Take the child through tcp_bytes_received_from, which bounds the addresses.
CounterVec<1>& tcp_bytes_received_total();
// Addresses that get a tcp_bytes_received_total child of their own; later ones share "other".
inline constexpr std::size_t kMaxTcpPeerSeries = 256;
// The tcp_bytes_received_total child for a peer's address (without the port): its own for the
// first kMaxTcpPeerSeries addresses seen by the process, else the one labelled "other".
Counter& tcp_bytes_received_from(std::string_view address);

// --- Inbox watcher ------------------------------------------------------------------------

// +1 per inbox file handled. result: "success" (stored) or "failure".
CounterVec<1>& files_processed_total();
// +1 per file moved after handling. destination: "processed" or "failed".
CounterVec<1>& files_moved_total();
// Observed per inbox file, from reading it until it was moved. result: as files_processed.
HistogramVec<1>& file_processing_duration_seconds();

// --- REST API -----------------------------------------------------------------------------

// +1 per answered request; see record_http_request. labels: endpoint, method, status.
CounterVec<3>& http_requests_total();
// Observed per answered request; see record_http_request_duration. labels: endpoint, method.
HistogramVec<2>& http_request_duration_seconds();
// Open HTTP connections: GaugeScope for the life of each connection (session).
Unlabeled<Gauge>& http_connections_active();

// --- Service ------------------------------------------------------------------------------

// Whole seconds since the engine run started; see update_service_uptime and UptimeReporter.
Unlabeled<Gauge>& service_uptime_seconds();
// Configuration reload attempts by result. The engine applies a configuration only at start,
// so nothing moves this yet and it stays out of the scrape.
CounterVec<1>& config_reloads_total();

// --- Operations ---------------------------------------------------------------------------

// At each engine start: creates all 23 metrics (each once per process), sets the four
// unlabeled gauges to 0 and queue_depth to 0 for pending, processing, retrying, completed and
// failed. Counters and histograms keep their counts across a restart in the same process.
// Logs "Metrics initialized successfully".
void init();

// +1 to http_requests_total{endpoint, method, status} (status in decimal, "200").
// endpoint is the route pattern ("/api/messages/:id"), never the raw request path.
// GET /metrics calls this, and record_http_request_duration, only after collect_metrics
// succeeded, so a scrape reports the scrapes before it and never itself.
void record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status);
// Observes `duration` in seconds in http_request_duration_seconds{endpoint, method}.
void record_http_request_duration(std::string_view endpoint, std::string_view method,
                                  std::chrono::nanoseconds duration);
// Sets service_uptime_seconds to `seconds`.
void update_service_uptime(std::int64_t seconds);

// The default registry as Prometheus text (serve it as kTextContentType from text_format.h):
// families with samples, ordered by name. Throws pelorin::Error when encoding fails.
std::string collect_metrics();

}  // namespace pelorin::metrics
