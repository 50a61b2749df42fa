// The registry's life in one process, from before init through scrapes and an engine restart.
// It has a test program of its own: the first scrape of a process can be seen only once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/metrics.h"
#include "metrics/text_format.h"
#include "support/log_capture.h"

namespace pelorin::metrics {
namespace {

using std::chrono::milliseconds;

// What GET /metrics does: collect first, then record itself (here with a fixed duration).
std::string scrape(std::chrono::nanoseconds took = milliseconds(3)) {
  std::string text = collect_metrics();
  record_http_request("/metrics", "GET", 200);
  record_http_request_duration("/metrics", "GET", took);
  return text;
}

const std::string kAfterInit =
    R"(# HELP pelorin_http_connections_active Number of currently active HTTP connections
# TYPE pelorin_http_connections_active gauge
pelorin_http_connections_active 0
# HELP pelorin_queue_depth Current number of messages in queue by state
# TYPE pelorin_queue_depth gauge
pelorin_queue_depth{state="completed"} 0
pelorin_queue_depth{state="failed"} 0
pelorin_queue_depth{state="pending"} 0
pelorin_queue_depth{state="processing"} 0
pelorin_queue_depth{state="retrying"} 0
# HELP pelorin_service_uptime_seconds Time since service started in seconds
# TYPE pelorin_service_uptime_seconds gauge
pelorin_service_uptime_seconds 0
# HELP pelorin_tcp_connections_active Number of currently active TCP connections
# TYPE pelorin_tcp_connections_active gauge
pelorin_tcp_connections_active 0
# HELP pelorin_worker_active Number of currently active workers
# TYPE pelorin_worker_active gauge
pelorin_worker_active 0
)";

const std::string kSecondScrape =
    R"(# HELP pelorin_http_connections_active Number of currently active HTTP connections
# TYPE pelorin_http_connections_active gauge
pelorin_http_connections_active 0
# HELP pelorin_http_request_duration_seconds HTTP request latency in seconds
# TYPE pelorin_http_request_duration_seconds histogram
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.001"} 0
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.005"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.01"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.025"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.05"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.1"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.25"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="0.5"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="1"} 1
pelorin_http_request_duration_seconds_bucket{endpoint="/metrics",method="GET",le="+Inf"} 1
pelorin_http_request_duration_seconds_sum{endpoint="/metrics",method="GET"} 0.003
pelorin_http_request_duration_seconds_count{endpoint="/metrics",method="GET"} 1
# HELP pelorin_http_requests_total Total number of HTTP requests
# TYPE pelorin_http_requests_total counter
pelorin_http_requests_total{endpoint="/metrics",method="GET",status="200"} 1
# HELP pelorin_queue_depth Current number of messages in queue by state
# TYPE pelorin_queue_depth gauge
pelorin_queue_depth{state="completed"} 0
pelorin_queue_depth{state="failed"} 0
pelorin_queue_depth{state="pending"} 0
pelorin_queue_depth{state="processing"} 0
pelorin_queue_depth{state="retrying"} 0
# HELP pelorin_service_uptime_seconds Time since service started in seconds
# TYPE pelorin_service_uptime_seconds gauge
pelorin_service_uptime_seconds 0
# HELP pelorin_tcp_connections_active Number of currently active TCP connections
# TYPE pelorin_tcp_connections_active gauge
pelorin_tcp_connections_active 0
# HELP pelorin_worker_active Number of currently active workers
# TYPE pelorin_worker_active gauge
pelorin_worker_active 0
)";

bool has_line(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsLifecycleTest, FromBeforeInitThroughScrapesAndARestart) {
  SCOPED_TRACE("before init nothing exists, and an update creates only its own metric");
  EXPECT_EQ(collect_metrics(), "");
  update_service_uptime(42);
  EXPECT_EQ(collect_metrics(),
            "# HELP pelorin_service_uptime_seconds Time since service started in seconds\n"
            "# TYPE pelorin_service_uptime_seconds gauge\n"
            "pelorin_service_uptime_seconds 42\n");

  {
    SCOPED_TRACE("init creates all 23 and leaves exactly five families with samples");
    testing::LogCapture logs;
    init();
    EXPECT_TRUE(logs.contains({"INFO", "pelorin::metrics", "Metrics initialized successfully"}));
    EXPECT_EQ(collect_metrics(), kAfterInit);
  }

  {
    SCOPED_TRACE("a scrape reports the scrapes before it, never itself");
    EXPECT_EQ(scrape(), kAfterInit);
    EXPECT_EQ(scrape(), kSecondScrape);
    const std::string third = scrape(milliseconds(20));
    EXPECT_TRUE(has_line(
        third,
        "pelorin_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} 2"));
    EXPECT_TRUE(has_line(third,
                         "pelorin_http_request_duration_seconds_count{endpoint=\"/metrics\","
                         "method=\"GET\"} 2"));
  }

  {
    SCOPED_TRACE("init again: nothing registered twice, gauges back to 0, request counts kept");
    worker_active().set(4);
    tcp_connections_active().set(2);
    http_connections_active().set(1);
    service_uptime_seconds().set(99);
    queue_depth().with("pending").set(7);
    queue_depth().with("cancelled").set(5);
    init();
    const std::string text = collect_metrics();
    // The sum is the floating-point sum of the observations: 3 ms + 3 ms + 20 ms.
    const std::string sum = format_number(0.003 + 0.003 + 0.02);
    for (const std::string& line : std::initializer_list<std::string>{
             "pelorin_worker_active 0", "pelorin_tcp_connections_active 0",
             "pelorin_http_connections_active 0", "pelorin_service_uptime_seconds 0",
             "pelorin_queue_depth{state=\"pending\"} 0",
             // A child outside the five that init sets keeps its value.
             "pelorin_queue_depth{state=\"cancelled\"} 5",
             "pelorin_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} 3",
             "pelorin_http_request_duration_seconds_count{endpoint=\"/metrics\",method=\"GET\"} 3",
             "pelorin_http_request_duration_seconds_sum{endpoint=\"/metrics\",method=\"GET\"} " +
                 sum}) {
      EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
  }

  {
    SCOPED_TRACE("uptime and a second status");
    update_service_uptime(3600);
    record_http_request("/metrics", "GET", 404);
    const std::string text = collect_metrics();
    EXPECT_TRUE(has_line(text, "pelorin_service_uptime_seconds 3600"));
    EXPECT_TRUE(has_line(
        text,
        "pelorin_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"404\"} 1"));
    EXPECT_TRUE(has_line(
        text,
        "pelorin_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} 3"));
  }
}

}  // namespace
}  // namespace pelorin::metrics
