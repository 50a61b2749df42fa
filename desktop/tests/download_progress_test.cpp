// Progress of an update download: reports every five points and at 100, the running sum
// without a total, and percentages that cannot overflow.
#include "updates/download_progress.h"

#include <gtest/gtest.h>

namespace pelorin::desktop {
namespace {

// Collects both outputs of DownloadProgress: every console line in order, and the percentage
// carried by each report event. This lets a test compare the two counts.
struct Recorded {
  std::vector<std::string> lines;
  std::vector<int> reported;
};

// Both callbacks capture r by reference, so r must outlive the DownloadProgress that receives this
// Output.
DownloadProgress::Output record(Recorded& r) {
  return {[&r](const std::string& line) { r.lines.push_back(line); },
          [&r](const ProgressReport& report) { r.reported.push_back(report.percentage); }};
}

TEST(DownloadProgress, ReportsWhenFivePointsAboveTheLastReportOrAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<int> reached;  // percentage after each chunk, total 100 bytes
    std::vector<int> reported;
  };
  // Trace of the first case. 3 is below five, so nothing is reported. 7 reports and becomes the
  // base. 12 is five above 7 and reports. 14 is only two above 12, so it is skipped. 17 is five
  // above 12 and reports. 100 is the end and always reports.
  const Case cases[] = {
      {"each report is the new base", {3, 7, 12, 14, 17, 100}, {7, 12, 17, 100}},
      {"the end always reports", {50, 98, 100}, {50, 98, 100}},
      {"small steps add up", {1, 2, 3, 4, 5, 6, 9, 10}, {5, 10}},
      {"nothing below five", {0, 4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    DownloadProgress progress(record(r));
    int previous = 0;
    for (int at : c.reached) {
      // Each chunk is a delta, not a running value: going from 3 to 7 feeds 4 bytes.
      // DownloadProgress must therefore keep the running sum itself.
      progress.on_chunk(static_cast<std::uint64_t>(at - previous), 100);
      previous = at;
    }
    EXPECT_EQ(r.reported, c.reported);
    // Every report comes with exactly one console line, so the two counts must match.
    EXPECT_EQ(r.lines.size(), c.reported.size());
  }
}

TEST(DownloadProgress, LinesAndEventCarryBytesAndTotal) {
  Recorded r;
  ProgressReport last;
  DownloadProgress progress({[&](const std::string& line) { r.lines.push_back(line); },
                             [&](const ProgressReport& report) { last = report; }});
  // 524288 bytes of 5242880 is one tenth, which gives 10% in both the line and the event.
  progress.on_chunk(524288, 5242880);
  EXPECT_EQ(r.lines, std::vector<std::string>{"Download progress: 10% (524288/5242880)"});
  EXPECT_EQ(last.downloaded, 524288u);
  EXPECT_EQ(last.percentage, 10);
  EXPECT_EQ(last.total, 5242880u);
}

TEST(DownloadProgress, WithoutATotalEveryChunkPrintsTheSumAndNoEvent) {
  Recorded r;
  DownloadProgress progress(record(r));
  // With no total, each line shows the running sum (100, then 100 + 250 = 350) and no event fires.
  progress.on_chunk(100, std::nullopt);
  progress.on_chunk(250, std::nullopt);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Downloaded: 100 bytes", "Downloaded: 350 bytes"}));
  EXPECT_TRUE(r.reported.empty());
}

TEST(DownloadProgress, PercentageIsClampedBeforeNarrowing) {
  struct Case {
    std::uint64_t downloaded, total;
    int expected;
  };
  // Results over 100 become 255 instead of wrapping, including 1000/100 and UINT64_MAX/1. Bytes
  // over a zero total also give 255, while 0/0 gives 0. 999/1000 truncates to 99, and 1/UINT64_MAX
  // gives 0.
  for (const auto& c : {Case{0, 0, 0}, Case{5, 0, 255}, Case{1000, 100, 255}, Case{256, 100, 255},
                        Case{UINT64_MAX, 1, 255}, Case{1, UINT64_MAX, 0}, Case{999, 1000, 99}}) {
    SCOPED_TRACE(std::to_string(c.downloaded) + "/" + std::to_string(c.total));
    EXPECT_EQ(DownloadProgress::percentage_of(c.downloaded, c.total), c.expected);
  }
}

}  // namespace
}  // namespace pelorin::desktop
