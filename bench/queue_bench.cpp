// Queue benchmarks: durable enqueue throughput, the dequeue + mark_complete cycle with a small
// and a large history, and stats / first list page over a large store.
//
//   queue_bench [directory] [--records N]
//
// The directory (default: a fresh one under the system temporary directory) must be on the
// disk to measure; everything the benchmark creates there is removed at the end.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/uuid.h"
#include "config/sections.h"
#include "queue/message_queue.h"
#include "queue/storage.h"

namespace {

using namespace pelorin;
using namespace pelorin::queue;
using Clock = std::chrono::steady_clock;

// Only data_dir is set and every other field keeps its RedbConfig default. Each queue gets its own
// subdirectory, so no two stores share a file.
config::RedbConfig redb(const std::filesystem::path& dir) {
  config::RedbConfig config;
  config.data_dir = dir;
  return config;
}
const MessageSource kPeer{SourceType::Tcp, "127.0.0.1:40000"};

// n appears only in the control ID MSG<n>, so messages differ only there and in that field's
// length.
std::string sample_message(int n) {
  return "MSH|^~\\&|LAB|HOSPITAL|EHR|HOSPITAL|20250203090507||ADT^A01|MSG" + std::to_string(n) +
         "|P|2.5\rEVN|A01|20250203090507\rPID|1||123456^^^HOSPITAL^MR||DOE^JOHN^A||19800101|M|||"
         "1 MAIN ST^^SPRINGFIELD^IL^62701||555-0100|||S||123456789\rPV1|1|I|WARD1^101^A|||"
         "1234^SMITH^JANE|||MED||||1|||1234^SMITH^JANE|IN||||||||||||||||||||||||20250203090000\r"
         "OBX|1|NM|8867-4^HEART RATE^LN||72|/min|60-100|N|||F";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The values are taken by copy, so sorting leaves the caller's vector as it was. With an even
  // count this picks the upper middle value: for 10 rounds it takes index 5.
  return values[values.size() / 2];
}

// The disk may be shared with other work, so every figure is the median of rounds that
// alternate between the cases compared.
void enqueue_throughput(const std::filesystem::path& dir) {
  constexpr int kRounds = 5;
  const std::vector<int> producer_counts = {1, 16, 64};
  std::printf("durable enqueue throughput (enqueue_text returns once synced; %d rounds of 2 s)\n",
              kRounds);
  // One queue serves every round and producer count, so each run enqueues into a store that
  // already holds the earlier runs' messages.
  MessageQueue queue(redb(dir / "enqueue"), 10);
  std::vector<std::vector<double>> rates(producer_counts.size());
  for (int round = 0; round < kRounds; ++round) {
    // Producer counts are the inner loop, so runs go 1, 16, 64, 1, 16, 64...; drift in disk load
    // is spread over all cases.
    for (std::size_t c = 0; c < producer_counts.size(); ++c) {
      // Relaxed ordering is enough: join synchronises with each thread before done is read.
      std::atomic<bool> stop = false;
      std::atomic<std::uint64_t> done = 0;
      std::vector<std::thread> threads;
      auto start = Clock::now();
      for (int p = 0; p < producer_counts[c]; ++p) {
        // p is captured by value, so each producer uses its own offset; p * 1000000 + i keeps
        // control IDs apart unless a producer enqueues a million messages within a run.
        threads.emplace_back([&, p] {
          for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            queue.enqueue_text(sample_message(p * 1000000 + i), kPeer);
            done.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
      for (auto& t : threads) t.join();
      // Elapsed time is read after the joins, so it includes each thread finishing its last
      // enqueue after stop.
      rates[c].push_back(static_cast<double>(done.load()) / seconds_since(start));
    }
  }
  for (std::size_t c = 0; c < producer_counts.size(); ++c) {
    // This sorted copy gives the minimum and maximum; median sorts its own copy.
    auto sorted = rates[c];
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %2d producers: median %7.0f messages/s  (rounds: min %.0f, max %.0f)\n",
                producer_counts[c], median(rates[c]), sorted.front(), sorted.back());
  }
}

// Stores `count` Completed records (plus nothing else) in batches, through one transaction
// per batch: setting up history, not a measured operation.
void fill_history(MessageQueue& queue, std::uint64_t count) {
  // For 1,000,000 records this makes 50 insert_many calls; the last batch is shorter when count is
  // not a multiple of 20000.
  constexpr std::uint64_t kBatch = 20000;
  // Records are stamped 1 ms apart starting 30 days back, so a million of them span about 16.7
  // minutes, all older than the records add_pending stamps with now_utc().
  auto base = now_utc() - std::chrono::hours(24 * 30);
  std::vector<QueuedMessage> batch;
  for (std::uint64_t i = 0; i < count;) {
    batch.clear();
    for (std::uint64_t j = 0; j < kBatch && i < count; ++j, ++i) {
      QueuedMessage r;
      r.id = new_uuid_v4();
      r.content = sample_message(static_cast<int>(i));
      r.state = MessageState::Completed;
      r.max_attempts = 10;
      r.source = kPeer;
      r.created_at = base + std::chrono::milliseconds(i);
      r.updated_at = r.created_at + std::chrono::seconds(1);
      batch.push_back(std::move(r));
    }
    // Writes go straight through storage() rather than the enqueue path.
    queue.storage().insert_many(batch);
  }
}

// The state is left at QueuedMessage's default, unlike fill_history. These records are what
// measure_cycles dequeues.
void add_pending(MessageQueue& queue, int count) {
  std::vector<QueuedMessage> pending;
  for (int i = 0; i < count; ++i) {
    QueuedMessage r;
    r.id = new_uuid_v4();
    r.content = sample_message(i);
    r.max_attempts = 10;
    r.source = kPeer;
    r.created_at = r.updated_at = now_utc();
    pending.push_back(std::move(r));
  }
  queue.storage().insert_many(pending);
}

// Microseconds per dequeue + mark_complete over `cycles` cycles.
double measure_cycles(MessageQueue& queue, int cycles) {
  auto start = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    auto r = queue.dequeue();
    // Exits if nothing is found. add_pending supplies exactly kRounds * kCyclesPerRound records
    // per queue, which matches the cycles run.
    if (!r) {
      std::fprintf(stderr, "dequeue found nothing\n");
      std::exit(1);
    }
    queue.mark_complete(r->id);
  }
  // For example, 0.05 s over 100 cycles gives 500 us per cycle.
  return seconds_since(start) * 1e6 / cycles;
}

template <class Fn>
void time_reads(const char* name, int calls, Fn&& fn) {
  std::vector<double> micros;
  micros.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    fn();
    micros.push_back(seconds_since(start) * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  // The p99 index is calls * 99 / 100; with 1000 sorted timings that is element 990.
  std::printf("  %-38s mean %8.1f us   p99 %8.1f us   max %8.1f us\n", name, sum / calls,
              micros[calls * 99 / 100], micros.back());
}

void run_history_benchmarks(const std::filesystem::path& dir, std::uint64_t records) {
  constexpr int kRounds = 10, kCyclesPerRound = 100;
  MessageQueue small(redb(dir / "history-small"), 10);
  MessageQueue large(redb(dir / "history-large"), 10);
  // The small history is fixed at 10,000 records. Both histories are filled before any timing.
  fill_history(small, 10000);
  auto fill_start = Clock::now();
  fill_history(large, records);
  std::printf("stored %llu completed records in %.1f s (batched set-up, not measured)\n",
              static_cast<unsigned long long>(records), seconds_since(fill_start));
  add_pending(small, kRounds * kCyclesPerRound);
  add_pending(large, kRounds * kCyclesPerRound);
  std::vector<double> small_rounds, large_rounds;
  // Rounds alternate between the two queues, so changes in disk load touch both figures alike.
  for (int round = 0; round < kRounds; ++round) {
    small_rounds.push_back(measure_cycles(small, kCyclesPerRound));
    large_rounds.push_back(measure_cycles(large, kCyclesPerRound));
  }
  std::printf("dequeue + mark_complete cycle (one worker; %d alternating rounds of %d cycles)\n",
              kRounds, kCyclesPerRound);
  std::printf("  with %8d completed records: median %8.1f us per cycle\n", 10000,
              median(small_rounds));
  std::printf("  with %8llu completed records: median %8.1f us per cycle\n",
              static_cast<unsigned long long>(records), median(large_rounds));
  // A ratio above 1 means the larger history slows the cycle.
  std::printf("  ratio large / small: %.2f\n", median(large_rounds) / median(small_rounds));
  std::printf("reads with %llu stored records\n",
              static_cast<unsigned long long>(large.count(std::nullopt)));
  time_reads("stats()", 1000, [&] { (void)large.stats(); });
  time_reads("list(all, limit 20, offset 0)", 1000, [&] { (void)large.list(std::nullopt, 20, 0); });
  time_reads("list(Completed, limit 20, offset 0)", 1000,
             [&] { (void)large.list(MessageState::Completed, 20, 0); });
  time_reads("list(all, limit 100, offset 0)", 1000,
             [&] { (void)large.list(std::nullopt, 100, 0); });
  time_reads("count(all) (listing total)", 1000, [&] { (void)large.count(std::nullopt); });
  // All the records add_pending placed have been dequeued by now, so this times dequeue with
  // nothing to hand out.
  time_reads("dequeue() on an idle queue", 1000, [&] { (void)large.dequeue(); });
  // The store's file is queue.redb inside the data directory.
  std::printf("  database file: %.0f MiB\n",
              std::filesystem::file_size(dir / "history-large" / "queue.redb") / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::uint64_t records = 1000000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Any argument other than --records N is taken as the directory, and the last one given wins.
    if (arg == "--records" && i + 1 < argc) {
      records = std::stoull(argv[++i]);
    } else {
      dir = arg;
    }
  }
  if (dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelorin-queue-bench-XXXXXX").string();
    // mkdtemp creates the directory and rewrites the XXXXXX in place, which is why it is given the
    // string's own buffer.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  } else {
    // A subdirectory is created, so remove_all at the end deletes only what the benchmark made.
    dir /= "pelorin-queue-bench";
    std::filesystem::create_directories(dir);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  // Warn level keeps the queue's own log lines out of the figures.
  log::set_level(spdlog::level::warn);
  std::printf("queue_bench in %s\n", dir.c_str());

  enqueue_throughput(dir);

  run_history_benchmarks(dir, records);
  // This runs only on a normal return; the std::exit in measure_cycles leaves the directory
  // behind.
  std::filesystem::remove_all(dir);
  return 0;
}
