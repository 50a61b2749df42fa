// GET /metrics over real HTTP, and the HTTP request metrics moving with real traffic. A test
// program of its own: the registry is process-wide and the first scrape is seen only once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api_service_fixture.h"
#include "metrics/metrics.h"
#include "support/http_client.h"

namespace pelorin::api {
namespace {

using testing::HttpClient;

// init() leaves these five families; the scrape's own connection is open while it is taken.
const std::string kFirstScrape =
    R"(# HELP pelorin_http_connections_active Number of currently active HTTP connections
# TYPE pelorin_http_connections_active gauge
pelorin_http_connections_active 1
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

// True only when `line` is a whole line of `text`: either the text starts with it, or it sits
// between two newlines. For example, with text "b 12\n" the line "b 1" is not found, because "b
// 1\n" is neither a prefix nor found after a newline.
bool has_line(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// Counts the lines that begin with `prefix`: one if the text itself starts with it, plus one for
// each newline followed by `prefix`. Each search resumes one character past the previous hit, so
// every newline is counted at most once.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t n = text.starts_with(prefix) ? 1 : 0;
  for (auto at = text.find("\n" + prefix); at != std::string::npos;
       at = text.find("\n" + prefix, at + 1)) {
    ++n;
  }
  return n;
}

std::string requests(const std::string& endpoint, const std::string& method,
                     const std::string& status, int value) {
  // Builds the expected counter sample with the labels in the order endpoint, method, status. For
  // example, requests("/livez", "GET", "200", 1) yields
  // pelorin_http_requests_total{endpoint="/livez",method="GET",status="200"} 1.
  return "pelorin_http_requests_total{endpoint=\"" + endpoint + "\",method=\"" + method +
         "\",status=\"" + status + "\"} " + std::to_string(value);
}

class ApiMetricsTest : public testing::ApiServiceFixture {
 protected:
  void SetUp() override {
    // Runs before the fixture's SetUp, so the registry is initialised before the service begins
    // answering requests.
    metrics::init();
    ApiServiceFixture::SetUp();
  }
};

TEST_F(ApiMetricsTest, ScrapesShowTheRequestsBeforeThemAndMoveWithTraffic) {
  HttpClient client(port_);

  SCOPED_TRACE("the first scrape holds no HTTP request family");
  auto first = client.get("/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4");
  // An exact comparison: nothing may be registered beyond what init() leaves, not even this
  // scrape's own request.
  EXPECT_EQ(first.body, kFirstScrape);

  SCOPED_TRACE("the second shows the first, once");
  auto second = client.get("/metrics").body;
  EXPECT_TRUE(has_line(second, requests("/metrics", "GET", "200", 1))) << second;
  // Exactly one request-counter line shows that the first scrape was counted and that this second
  // scrape is not yet counted in its own body.
  EXPECT_EQ(count_lines_starting(second, "pelorin_http_requests_total{"), 1u) << second;
  EXPECT_TRUE(has_line(second,
                       "pelorin_http_request_duration_seconds_count{endpoint=\"/metrics\","
                       "method=\"GET\"} 1"));
  // The first scrape is the only request timed so far, so all ten bucket lines belong to its
  // single endpoint and method series.
  EXPECT_EQ(count_lines_starting(second, "pelorin_http_request_duration_seconds_bucket{"), 10u);

  SCOPED_TRACE("other requests count by route pattern, method and status");
  client.get("/api/stats");
  client.get("/api/stats");
  // A well-formed id that is unknown is expected under the ":id" pattern with status 404. The
  // malformed id on the next line is expected as 400, and a path no route matches is expected as
  // "unmatched".
  client.get("/api/messages/11111111-2222-4333-8444-555555555555");
  client.get("/api/messages/not-an-id");
  client.get("/nowhere/at/all");
  client.request("POST", "/livez");
  client.request("BREW", "/livez");
  // A foreign Origin on a POST is refused with 403 and is expected under "unmatched", not under
  // the clear route's pattern.
  client.request("POST", "/api/messages/clear", {{"Origin", "https://evil.example"}});
  HttpClient other(port_);
  // A second connection stays open, so the next scrape expects the connections gauge at 2.
  other.get("/livez");
  auto busy = client.get("/metrics").body;
  for (const auto& line : {
           requests("/api/stats", "GET", "200", 2),
           requests("/api/messages/:id", "GET", "404", 1),
           requests("/api/messages/:id", "GET", "400", 1),
           requests("unmatched", "GET", "404", 1),
           requests("/livez", "POST", "405", 1),
           requests("/livez", "OTHER", "405", 1),
           requests("/livez", "GET", "200", 1),
           requests("unmatched", "POST", "403", 1),
           requests("/metrics", "GET", "200", 2),
           std::string("pelorin_http_request_duration_seconds_count{endpoint=\"/api/stats\","
                       "method=\"GET\"} 2"),
           std::string("pelorin_http_connections_active 2"),
       }) {
    EXPECT_TRUE(has_line(busy, line)) << line << "\n" << busy;
  }

  SCOPED_TRACE("a closed connection leaves the gauge");
  // Connection: close makes the server close `other`. The gauge may drop only after the close, so
  // the loop below polls every 5 ms for up to ten seconds.
  other.send_raw("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.wait_closed());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  do {
    text = client.get("/metrics").body;
    if (has_line(text, "pelorin_http_connections_active 1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  // After the loop, `text` holds the last scrape taken, whether or not the break was reached.
  EXPECT_TRUE(has_line(text, "pelorin_http_connections_active 1")) << text;

  SCOPED_TRACE("the exposition passes promtool");
  const std::filesystem::path promtool = "/usr/bin/promtool";
  ASSERT_TRUE(std::filesystem::exists(promtool))
      << "promtool is missing: run scripts/setup.sh (Debian package prometheus)";
  const auto input = dir_ / "metrics.txt";
  const auto output = dir_ / "promtool.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = promtool.string() + " check metrics < '" + input.string() + "' > '" +
                              output.string() + "' 2>&1";
  // Feeds the last scrape to promtool through files in the fixture's directory. It must exit 0 and
  // print nothing, so any message at all fails the test.
  const int status = std::system(command.c_str());
  std::ifstream report(output);
  const std::string said((std::istreambuf_iterator<char>(report)), {});
  EXPECT_EQ(status, 0) << said << "\n" << text;
  EXPECT_EQ(said, "") << text;
}

}  // namespace
}  // namespace pelorin::api
