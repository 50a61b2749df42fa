/*
 * Tests the metrics library layer by layer: the text exposition format, the registry's ordering
 * and validation, labelled families, the uptime reporter's timer, and finally every engine metric
 * checked by promtool. Most tests build their own families and pass them to encode, which wraps
 * one collector's collect result for encode_text, so no registry is involved. Tests that call the
 * named engine accessors share the process-wide default registry. The registration-failure test
 * runs in a child process so that its squatting gauge cannot reach later tests.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "metrics/metric_vec.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"
#include "metrics/unlabeled.h"
#include "metrics/uptime_reporter.h"
#include "support/temp_dir.h"

namespace pelorin::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Encodes a single collector alone, so a test sees exactly its own family and nothing registered
// elsewhere.
std::string encode(const Collector& collector) {
  return encode_text({collector.collect()});
}

TEST(TextFormatTest, NumbersAreShortestDecimalsWithoutExponent) {
  // Negative zero prints as "0", and 0.1 + 0.2 needs 17 significant digits because that is the
  // shortest text that reads back as the same double. 1e-7 and 1e21 show that neither end switches
  // to exponent form.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {10, "10"},
      {2.5, "2.5"},
      {0.001, "0.001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-1.5, "-1.5"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
  // Extremes stay exact and exponent-free.
  const std::string tiny = format_number(std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(tiny.starts_with("0.000")) << tiny;
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  const std::string huge = format_number(std::numeric_limits<double>::max());
  // The largest double must come out as a plain run of digits, with no point, sign or exponent,
  // and still read back exactly.
  EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos) << huge;
  EXPECT_EQ(std::strtod(huge.c_str(), nullptr), std::numeric_limits<double>::max());
}

TEST(TextFormatTest, EscapesLabelValuesAndHelpAndRepairsBrokenUtf8) {
  // The help text escapes the backslash and the newline but leaves the double quotes alone, while
  // label values escape all three, as the expected text shows.
  CounterVec<2> family("demo_total", "Help with \\ backslash,\nnewline and \"quotes\"",
                       {"path", "who"});
  family.with("C:\\in", "x").inc();
  family.with("say \"hi\"", "x").inc();
  family.with("two\nlines", "x").inc();
  family.with("caf\xC3\xA9", "x").inc();      // valid UTF-8 stays
  // 0xFF is never valid and 0xC3 is cut off by the end of the string, so each becomes its own
  // replacement character, written as EF BF BD.
  family.with("bad\xFF\xC3", "x").inc();      // stray and truncated bytes
  // A surrogate is not a valid scalar value, so each of its three bytes is replaced on its own,
  // giving three replacement characters.
  family.with("sur\xED\xA0\x80", "x").inc();  // an encoded surrogate is not UTF-8 either
  family.with("cut\xE2\x9C", "x").inc();      // one replacement for one ill-formed part
  // Children come out sorted bytewise by their repaired values, so "C:\in" precedes "bad" because
  // uppercase letters sort before lowercase ones.
  EXPECT_EQ(encode(family),
            "# HELP demo_total Help with \\\\ backslash,\\nnewline and \"quotes\"\n"
            "# TYPE demo_total counter\n"
            "demo_total{path=\"C:\\\\in\",who=\"x\"} 1\n"
            "demo_total{path=\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",who=\"x\"} 1\n"
            "demo_total{path=\"caf\xC3\xA9\",who=\"x\"} 1\n"
            "demo_total{path=\"cut\xEF\xBF\xBD\",who=\"x\"} 1\n"
            "demo_total{path=\"say \\\"hi\\\"\",who=\"x\"} 1\n"
            "demo_total{path=\"sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",who=\"x\"} 1\n"
            "demo_total{path=\"two\\nlines\",who=\"x\"} 1\n");
}

TEST(TextFormatTest, HistogramsWriteCumulativeBucketsInfSumAndCount) {
  // Only the three finite bounds are given; the encoder appends the +Inf bucket, whose count
  // always equals the total count.
  HistogramVec<1> family("op_seconds", "Op time", {"op"}, {{0.005, 0.01, 1}});
  Histogram& read = family.with("read");
  read.observe(0.005);  // on a bound: counts in that bucket
  read.observe(0.0051);
  read.observe(0);
  read.observe(2);  // above every bound: only +Inf
  // 1.5 s as a duration. Tracing the buckets: le 0.005 holds 0 and 0.005 (2), le 0.01 adds 0.0051
  // (3), le 1 stays at 3, and +Inf adds 2 and 1.5 (5).
  read.observe_duration(seconds(1) + milliseconds(500));
  // "idle" sorts before "read", so its all-zero buckets are written first.
  family.with("idle");  // a child without observations still writes its buckets
  EXPECT_EQ(encode(family),
            "# HELP op_seconds Op time\n"
            "# TYPE op_seconds histogram\n"
            "op_seconds_bucket{op=\"idle\",le=\"0.005\"} 0\n"
            "op_seconds_bucket{op=\"idle\",le=\"0.01\"} 0\n"
            "op_seconds_bucket{op=\"idle\",le=\"1\"} 0\n"
            "op_seconds_bucket{op=\"idle\",le=\"+Inf\"} 0\n"
            "op_seconds_sum{op=\"idle\"} 0\n"
            "op_seconds_count{op=\"idle\"} 0\n"
            "op_seconds_bucket{op=\"read\",le=\"0.005\"} 2\n"
            "op_seconds_bucket{op=\"read\",le=\"0.01\"} 3\n"
            "op_seconds_bucket{op=\"read\",le=\"1\"} 3\n"
            "op_seconds_bucket{op=\"read\",le=\"+Inf\"} 5\n"
            "op_seconds_sum{op=\"read\"} " +
                format_number(0.005 + 0.0051 + 0 + 2 + 1.5) +
                "\n"
                "op_seconds_count{op=\"read\"} 5\n");
}

TEST(TextFormatTest, HistogramWithoutLabelsAndMismatchedFamilies) {
  // A family built by hand: one bucket (0.5, 1), count 3, sum 7.25. Without labels the bucket
  // lines carry only le, and sum and count have no braces at all.
  const MetricFamily plain{"wait_seconds",
                           "Wait",
                           MetricType::Histogram,
                           {},
                           {Sample{{}, HistogramValue{{{0.5, 1}}, 3, 7.25}}}};
  EXPECT_EQ(encode_text({plain}),
            "# HELP wait_seconds Wait\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.5\"} 1\n"
            "wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "wait_seconds_sum 7.25\n"
            "wait_seconds_count 3\n");

  // One label is declared but the sample carries none; encode_text must throw rather than write a
  // malformed line.
  const MetricFamily wrong_arity{
      "a_total", "A", MetricType::Counter, {"x"}, {Sample{{}, std::uint64_t{1}}}};
  // A gauge family holding an unsigned integer sample, a value type that does not match it, is
  // rejected the same way.
  const MetricFamily wrong_type{"b", "B", MetricType::Gauge, {}, {Sample{{}, std::uint64_t{1}}}};
  EXPECT_THROW(encode_text({wrong_arity}), Error);
  EXPECT_THROW(encode_text({wrong_type}), Error);
}

TEST(RegistryTest, GathersFamiliesByNameLeavingOutThoseWithoutSamples) {
  Registry registry;
  auto b = std::make_shared<CounterVec<1>>("b_total", "B", std::array<std::string, 1>{"k"});
  auto a_lower = std::make_shared<Unlabeled<Gauge>>("a_x", "lower");
  auto a_upper = std::make_shared<Unlabeled<Gauge>>("a_X", "upper");  // 'X' < '_' < 'x'
  auto a = std::make_shared<Unlabeled<Counter>>("a", "A");
  auto empty =
      std::make_shared<CounterVec<1>>("aa_total", "never used", std::array<std::string, 1>{"k"});
  // Labels stay in declared order; children sort by their values, first label first.
  auto pairs = std::make_shared<GaugeVec<2>>("pairs", "P", std::array<std::string, 2>{"z", "a"});
  // Registration order is shuffled, so the order of the output can only come from the registry's
  // sort by name.
  for (auto collector :
       std::vector<std::shared_ptr<const Collector>>{b, a_lower, empty, pairs, a_upper, a}) {
    registry.register_collector(collector);
  }
  b->with("k1").inc_by(3);
  a_lower->set(-2);
  pairs->with("2", "a").set(1);
  pairs->with("10", "b").set(2);
  pairs->with("2", "").set(3);

  // aa_total has no children and is left out entirely, while the untouched unlabelled a and a_X
  // still write 0, because an unlabelled metric always has its one sample. Label values compare as
  // strings, so "10" precedes "2" and "" precedes "a".
  EXPECT_EQ(encode_text(registry.gather()),
            "# HELP a A\n# TYPE a counter\na 0\n"
            "# HELP a_X upper\n# TYPE a_X gauge\na_X 0\n"
            "# HELP a_x lower\n# TYPE a_x gauge\na_x -2\n"
            "# HELP b_total B\n# TYPE b_total counter\nb_total{k=\"k1\"} 3\n"
            "# HELP pairs P\n# TYPE pairs gauge\n"
            "pairs{z=\"10\",a=\"b\"} 2\n"
            "pairs{z=\"2\",a=\"\"} 3\n"
            "pairs{z=\"2\",a=\"a\"} 1\n");
}

TEST(RegistryTest, RejectsMalformedOrDuplicateMetrics) {
  const auto counter = [](std::string name, std::string label) {
    return std::make_shared<CounterVec<1>>(name, "help", std::array<std::string, 1>{label});
  };
  const auto histogram = [](std::string label, std::vector<double> buckets) {
    return std::make_shared<HistogramVec<1>>("h", "help", std::array<std::string, 1>{label},
                                             Histogram::Options{buckets});
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Metric names may not be empty, start with a digit or contain '-'; label names may not start
  // with "__" or a digit, or contain ':', which a metric name may contain.
  EXPECT_THROW(counter("", "l"), Error);
  EXPECT_THROW(counter("1st_total", "l"), Error);
  EXPECT_THROW(counter("a-b_total", "l"), Error);
  EXPECT_THROW(counter("ok_total", "__reserved"), Error);
  EXPECT_THROW(counter("ok_total", "9lives"), Error);
  EXPECT_THROW(counter("ok_total", "a:b"), Error);
  // le is reserved for histogram bucket labels; bounds must be finite and strictly increasing, and
  // an empty list is accepted.
  EXPECT_THROW(histogram("le", {1}), Error);
  EXPECT_THROW(histogram("l", {1, 1}), Error);
  EXPECT_THROW(histogram("l", {2, 1}), Error);
  EXPECT_THROW(histogram("l", {1, nan}), Error);
  EXPECT_THROW(histogram("l", {1, inf}), Error);
  EXPECT_THROW((CounterVec<2>("ok_total", "help", {"x", "x"})), Error);
  EXPECT_NO_THROW(counter("ns:ok_total", "_fine1"));
  EXPECT_NO_THROW(histogram("l", {}));

  Registry registry;
  registry.register_collector(counter("once_total", "l"));
  // A second collector with a taken name is refused even though its label differs, and the message
  // quotes the name.
  try {
    registry.register_collector(counter("once_total", "other"));
    FAIL() << "a second metric of the same name was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "A metric named \"once_total\" is already registered");
  }
}

TEST(MetricsTest, RegistrationFailureNamesTheMetric) {
  // The threadsafe style re-runs the test binary for the death test instead of forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so that the taken name does not leak into other tests.
  EXPECT_EXIT(
      {
        default_registry().register_collector(
            std::make_shared<Unlabeled<Gauge>>("pelorin_worker_active", "squatter"));
        try {
          // worker_active registers on first use, finds its name taken and throws. describe() puts
          // the accessor's own context before the registry's message, and exit code 0 is reached
          // only on that path.
          worker_active();
        } catch (const Error& e) {
          std::fputs(e.describe().c_str(), stderr);
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0),
      "Failed to register worker_active: A metric named \"pelorin_worker_active\" is already "
      "registered");
}

TEST(MetricVecTest, ChildrenStayPutWhileTheFamilyGrows) {
  CounterVec<1> family("grow_total", "G", {"id"});
  std::vector<Counter*> first;
  // A thousand children make the family grow; the references returned by with must keep pointing
  // at the same counters and keep their values.
  for (int i = 0; i < 1000; ++i) {
    Counter& child = family.with(std::to_string(i));
    child.inc_by(static_cast<std::uint64_t>(i));
    first.push_back(&child);
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(&family.with(std::to_string(i)), first[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(first[static_cast<std::size_t>(i)]->get(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(family.collect().samples.size(), 1000u);
}

// Label values from outside (peer addresses) cannot grow the family past its bound: the first
// ones keep a child of their own, every later one shares the overflow child.
TEST(MetricVecTest, BoundedChildrenSendLaterValuesToTheOverflowChild) {
  CounterVec<1> family("bounded_total", "B", {"peer"});
  auto add = [&](const std::string& peer) {
    // At most four own children; from the fifth distinct value on, every value is sent to the
    // child labelled "other".
    family.with_values_bounded({peer}, 4, {"other"}).inc();
  };
  // Peers 0 to 3 get children of their own and peers 4 to 9 all count into "other", which reaches
  // 6 here and 7 after the second 10.0.0.9.
  for (int i = 0; i < 10; ++i) add("10.0.0." + std::to_string(i));
  add("10.0.0.2");  // seen before the bound: still its own
  add("10.0.0.9");  // seen only after it: still shared

  std::vector<std::pair<std::string, std::uint64_t>> samples;
  // Samples are sorted by label value, so "other" comes after the digit-led addresses.
  for (const auto& sample : family.collect().samples) {
    samples.emplace_back(sample.label_values.at(0), std::get<std::uint64_t>(sample.value));
  }
  EXPECT_EQ(samples,
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"10.0.0.0", 1}, {"10.0.0.1", 1}, {"10.0.0.2", 2}, {"10.0.0.3", 1}, {"other", 7}}));
}

// The TCP byte counter is labelled by peer address through that bound.
TEST(MetricsTest, TcpBytesHaveAtMostOneSeriesPerBoundedPeerAndOneOther) {
  for (std::size_t i = 0; i < kMaxTcpPeerSeries + 50; ++i) {
    // Fifty more distinct addresses than the bound allows; the surplus must collapse into one
    // shared series, hence the bound plus one samples.
    tcp_bytes_received_from("2001:db8::" + std::to_string(i)).inc_by(1);
  }
  const auto samples = tcp_bytes_received_total().collect().samples;
  EXPECT_EQ(samples.size(), kMaxTcpPeerSeries + 1);
  // Asking for "other" by name returns the overflow child itself, the same one a late address was
  // sent to.
  EXPECT_EQ(&tcp_bytes_received_from("2001:db8::999"), &tcp_bytes_received_from("other"));
}

TEST(MetricVecTest, ConcurrentUpdatesAndCreationCountExactly) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40000;
  constexpr int kOwnChildren = 300;  // forces the table to grow under the readers' feet
  CounterVec<2> counters("c_total", "C", {"shared", "thread"});
  GaugeVec<1> gauges("g", "G", {"k"});
  HistogramVec<1> histograms("h_seconds", "H", {"k"}, {{0.5, 1.5}});

  // The barrier counts the gatherer too, so reading and writing start together.
  std::barrier start(kThreads + 1);
  std::atomic<bool> done = false;
  std::thread gatherer([&] {
    start.arrive_and_wait();
    // Encoding runs all the while children are created, exercising collect during table growth.
    while (!done.load()) {
      (void)encode(counters);
      (void)encode(histograms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "t" + std::to_string(t);
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Four shared children each receive a quarter of every thread's rounds: 8 × 40000 / 4 =
        // 80000 apiece.
        counters.with(std::to_string(i % 4), "any").inc();
        // One scope per round; once every scope has ended the busy gauge must read 0 again.
        GaugeScope busy(gauges.with("busy"));
        // An observation of 1 lies above 0.5 and within 1.5, so bucket 0 stays 0 and bucket 1
        // equals the count of 160000.
        histograms.with(i % 2 == 0 ? "even" : "odd").observe(1);
        // Each thread creates 300 children of its own, 2400 in all, plus the four shared ones,
        // giving 2404 samples.
        if (i < kOwnChildren) counters.with(std::to_string(i), own).inc();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  gatherer.join();

  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(counters.with(std::to_string(k), "any").get(), kThreads * kRounds / 4u);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counters.with("299", "t" + std::to_string(t)).get(), 1u);
  }
  EXPECT_EQ(counters.collect().samples.size(), 4u + kThreads * kOwnChildren);
  EXPECT_EQ(gauges.with("busy").get(), 0);
  for (const char* k : {"even", "odd"}) {
    const HistogramValue h = histograms.with(k).get();
    EXPECT_EQ(h.count, kThreads * kRounds / 2u);
    // The sum can be compared exactly because adding 1.0 repeatedly stays exact in a double far
    // beyond 160000.
    EXPECT_EQ(h.sum, kThreads * kRounds / 2.0);
    EXPECT_EQ(h.buckets.at(0).second, 0u);
    EXPECT_EQ(h.buckets.at(1).second, h.count);
  }
}

TEST(UptimeReporterTest, SetsAtOnceTicksOnIntervalBoundariesAndStops) {
  boost::asio::io_context io;
  // Ten-second ticks fall on started + k * 10 s; the 360th falls 200 ms from now.
  const auto started = std::chrono::steady_clock::now() - seconds(3600) + milliseconds(200);
  UptimeReporter reporter(io, started);
  EXPECT_EQ(service_uptime_seconds().get(), 3599);
  std::thread runner([&] { io.run(); });

  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // Polls for the tick for up to ten seconds rather than sleeping a fixed time.
  while (service_uptime_seconds().get() != 3600 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(service_uptime_seconds().get(), 3600);

  reporter.stop();
  runner.join();  // returns only once no timer is left pending
  // Once stopped, no tick remains to overwrite a value written by hand.
  update_service_uptime(7);
  EXPECT_EQ(service_uptime_seconds().get(), 7);
}

// Every one of the 23 metrics with samples, including awkward label values.
void exercise_every_metric() {
  // init comes first so the later updates land on registered families with their gauges at 0.
  init();
  messages_received_total().with("tcp").inc();
  messages_received_total().with("file").inc_by(2);
  messages_processed_total().with("tcp").inc();
  messages_failed_total().with("file", "parse").inc();
  queue_depth().with("cancelled").set(3);
  queue_processing_duration_seconds().with("tcp").observe(0.02);
  worker_active().set(2);
  worker_messages_processed_total().with("0").inc();
  worker_errors_total().with("1", "delivery").inc();
  sink_deliveries_total().with("webhook", "success").inc();
  sink_deliveries_total().with("webhook", "failure").inc();
  sink_delivery_duration_seconds().with("webhook").observe(12);
  sink_retries_total().with("webhook").inc();
  tcp_connections_total().with("accepted").inc();
  tcp_connections_active().set(1);
  tcp_acks_sent_total().with("AA").inc();
  tcp_bytes_received_total().with("::1").inc_by(1234567);
  files_processed_total().with("success").inc();
  files_moved_total().with("processed").inc();
  // 1e-7 checks the exponent-free format inside a histogram sum.
  file_processing_duration_seconds().with("success").observe(0.0000001);
  record_http_request("/api/messages/:id", "GET", 404);
  // The endpoint label value mixes a quote, a backslash, a newline and an invalid byte, which the
  // encoder must escape and repair for promtool to accept.
  record_http_request("/we\"ird\\path\nx\xFF", "GET", 200);
  record_http_request_duration("/metrics", "GET", milliseconds(3));
  http_connections_active().set(1);
  update_service_uptime(3600);
  config_reloads_total().with("success").inc();
}

TEST(PromtoolTest, TheExpositionOfEveryMetricPassesPromtoolCheck) {
  // setup.sh installs the prometheus package; without promtool this check must not pass.
  const std::filesystem::path promtool = "/usr/bin/promtool";
  ASSERT_TRUE(std::filesystem::exists(promtool))
      << "promtool is missing: run scripts/setup.sh (Debian package prometheus)";

  exercise_every_metric();
  const std::string text = collect_metrics();
  // Each family writes exactly one "# TYPE " line, so counting them counts the families.
  std::size_t families = 0;
  for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 23u);

  testing::TempDir dir;
  const auto input = dir / "metrics.txt";
  const auto output = dir / "promtool.txt";
  std::ofstream(input, std::ios::binary) << text;
  // The paths are single-quoted for the shell, and both stdout and stderr go to one file.
  const std::string command = promtool.string() + " check metrics < '" + input.string() + "' > '" +
                              output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream report(output);
  const std::string said((std::istreambuf_iterator<char>(report)), {});
  EXPECT_EQ(status, 0) << said << "\n" << text;
  // promtool must not only exit with 0 but also print nothing, so any lint remark fails the test
  // too.
  EXPECT_EQ(said, "") << text;
}

}  // namespace
}  // namespace pelorin::metrics
