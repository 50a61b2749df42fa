// The engine as a host sees it: when it is ready, how a start fails, and whether a stop has
// really ended (threads gone, queue file unlocked).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "config/config.h"
#include "queue/message_queue.h"
#include "service/embedded_service.h"
#include "service/engine.h"
#include "service/queue_lock.h"
#include "service/service_task.h"
#include "support/child_process.h"
#include "support/error_of.h"
#include "support/http_client.h"
#include "support/http_receiver.h"
#include "support/listening_port.h"
#include "support/mllp_client.h"
#include "support/temp_dir.h"

namespace pelorin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::TempDir;

// The one message that every MLLP send in this file uses; send_message counts it as acknowledged
// only when the reply holds MSA|AA|.
const std::string kMessage =
    "MSH|^~\\&|SEND|SFAC|RECV|RFAC|20250101120000||ADT^A01|CTRL-1|P|2.5\rPID|1||123^^^H^MR||DOE^JO";

// On Linux, /proc/self/task has one entry per thread of this process, so the tests can compare the
// count before and after a run to see whether the run left threads behind.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True once the process is back to `count` threads (a joined thread may take a moment to
// leave the kernel's list).
bool threads_back_to(std::size_t count) {
  // Polls every 10 ms and gives up after 5 s. A count that stays above or below `count` past the
  // deadline returns false.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Minimal engine setup: both listeners on loopback, each on a port from free_tcp_port, two
// workers, one webhook sink with no secret and a timeout of 30, and the queue under queue_dir. The
// ports are only picked here; the engine binds them later, so another program can take one in
// between.
config::Config engine_config(const fs::path& queue_dir, const std::string& sink_url) {
  config::Config config;
  config.tcp.host = "127.0.0.1";
  config.tcp.port = testing::free_tcp_port();
  config.api.host = "127.0.0.1";
  config.api.port = testing::free_tcp_port();
  config.workers.count = 2;
  config.sinks.push_back(config::SinkConfig::Webhook{sink_url, std::nullopt, 30});
  config.redb.data_dir = queue_dir;
  return config;
}

bool accepts(std::uint16_t port) {
  return !testing::connection_refused(port);
}

// Sends one message over MLLP; true when it was acknowledged.
bool send_message(std::uint16_t port) {
  try {
    testing::MllpClient client("127.0.0.1", port);
    if (!client.send_frame(kMessage)) return false;
    // Waits up to 5 s for the peer to close. Anything else, including a negative acknowledgement,
    // counts as false.
    return client.read_until_closed(5s).bytes.find("MSA|AA|") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// A webhook that holds every answer until the test lets it go.
class HeldWebhook {
 public:
  // The reply callback blocks the receiver's serving thread until release(). The predicate form
  // also covers a release made before the wait starts, and spurious wakeups.
  HeldWebhook() {
    receiver_.reply_with([this](const testing::HttpRequest&) {
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [&] { return released_; });
      return testing::HttpReply(204);
    });
  }
  // Releases in the body, before any member is destroyed, so a held request cannot keep the
  // receiver from shutting down.
  ~HeldWebhook() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  testing::HttpReceiver& receiver() { return receiver_; }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  // Declared after the mutex, condition variable and flag, so it is destroyed before them; its
  // callback uses them until it returns.
  testing::HttpReceiver receiver_;
};

// Ready must mean that both the MLLP port and the REST port already accept connections, and the
// observer must see each state once, in order.
TEST(EngineTest, GoesThroughItsStatesAndIsReadyOnlyOnceBothListenersAccept) {
  TempDir tmp;
  testing::HttpReceiver webhook;
  auto config = engine_config(tmp / "queue", webhook.url());

  std::mutex mutex;
  std::vector<EngineState> seen;
  EngineObserver observer;
  // The mutex guards `seen` because the engine may still call the observer while the test reads
  // the vector at the end.
  observer.on_state = [&](EngineState state) {
    std::lock_guard lock(mutex);
    seen.push_back(state);
  };
  Engine engine(config, observer);
  // start_failure() is streamed only when the assertion fails, so a failed start shows its reason.
  ASSERT_EQ(engine.wait_started(10s), EngineState::Ready) << engine.start_failure();
  EXPECT_TRUE(accepts(config.tcp.port));
  EXPECT_TRUE(accepts(config.api.port));
  EXPECT_EQ(testing::HttpClient(config.api.port).get("/livez").status, 200);
  EXPECT_TRUE(queue_in_use(tmp / "queue"));

  engine.request_stop();
  ASSERT_TRUE(engine.wait_stopped(10s));
  // Checked right after wait_stopped with no retry: the queue file must be unlocked by the time
  // the stop reports done.
  EXPECT_FALSE(queue_in_use(tmp / "queue"));
  EXPECT_TRUE(testing::connection_refused(config.tcp.port));
  std::lock_guard lock(mutex);
  // An exact sequence, so a repeated state or a skipped Stopping state both fail.
  EXPECT_EQ(seen, (std::vector<EngineState>{EngineState::Starting, EngineState::Ready,
                                            EngineState::Stopping, EngineState::Stopped}));
}

// Each way a start can fail ends in Failed with the logged text, and leaves nothing running:
// no thread, no listener, no lock on the queue.
TEST(EngineTest, AFailedStartLeavesNothingRunning) {
  TempDir tmp;
  testing::HttpReceiver webhook;
  {
    // The first run in a process creates a few threads that live on (the metrics registry's,
    // the HTTP client library's); they are not the run's.
    EmbeddedPelorinService warm_up(engine_config(tmp / "warm", webhook.url()));
    // Runs and stops one host first, so the threads that outlive it are already in the baseline
    // counted later.
    warm_up.start();
    ASSERT_TRUE(warm_up.stop());
  }

  struct Case {
    std::string name;
    std::function<void(config::Config&)> arrange;
    std::function<std::string(const config::Config&)> expected;
  };
  // Shared by reference with the third case's arrange step. The loop closes it after each case and
  // resets it to -1, so later checks know whether this test itself holds the lock.
  int lock_fd = -1;
  const Case cases[] = {
      {"api port equal to the MLLP port", [](config::Config& c) { c.api.port = c.tcp.port; },
       [](const config::Config& c) {
         // Each port passes its check alone because nothing holds it yet. The expected text shows
         // the REST API's bind is the one that fails.
         return "REST API failed on 127.0.0.1:" + std::to_string(c.api.port) +
                ": Address already in use. Check if port is available or firewall is blocking.";
       }},
      {"unreadable queue file",
       [](config::Config& c) {
         fs::create_directories(*c.redb.data_dir);
         // A non-empty file of filler bytes, so the engine has to open an existing file that is
         // not a database instead of creating a new one.
         std::ofstream(*c.redb.data_dir / "queue.redb") << std::string(8192, 'x');
       },
       [](const config::Config& c) {
         return "Failed to initialize message queue database: Failed to open queue database " +
                (*c.redb.data_dir / "queue.redb").string() +
                ": MDB_INVALID: File is not an LMDB file. Check database directory permissions "
                "and disk space.";
       }},
      {"queue locked by another engine",
       [&lock_fd](config::Config& c) {
         fs::create_directories(*c.redb.data_dir);
         // flock locks belong to the open file description, so this lock conflicts with the
         // engine's own open even though both are in the same process.
         lock_fd = ::open((*c.redb.data_dir / "queue.redb").c_str(), O_RDWR | O_CREAT, 0600);
         ::flock(lock_fd, LOCK_EX);
       },
       [](const config::Config& c) {
         return "Failed to initialize message queue database: Queue database " +
                (*c.redb.data_dir / "queue.redb").string() +
                " is in use by another Pelorin engine; stop it first. Check database directory "
                "permissions and disk space.";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = engine_config(tmp / ("queue" + std::to_string(n++)), webhook.url());
    c.arrange(config);
    // The baseline is taken after arrange and before the host exists, so only threads the host
    // starts count against it.
    const auto threads = thread_count();
    EmbeddedPelorinService host(config);
    bool ran = false;
    // A start that throws reports only through its exception; the failure callback must stay
    // silent.
    host.on_failure([&](const std::string&) { ran = true; });
    EXPECT_EQ(error_of([&] { host.start(); }), c.expected(config));
    // A failed start leaves no future to wait on.
    EXPECT_FALSE(host.engine_done().valid());
    EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
    EXPECT_TRUE(testing::connection_refused(config.tcp.port));
    // Skipped while this test holds the flock, because queue_in_use would then report the test's
    // own lock.
    if (lock_fd < 0) {
      EXPECT_FALSE(queue_in_use(*config.redb.data_dir));
    }
    EXPECT_FALSE(ran);
    // Closing the descriptor releases the flock before the next case.
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

  // A listener whose port another program took after the checks: the engine's own bind fails.
  auto config = engine_config(tmp / "taken", webhook.url());
  // Holds the MLLP port. Engine is built directly, so no host port check runs, and the failure
  // comes from the engine's own bind.
  testing::ListeningPort holder(config.tcp.port);
  Engine engine(config);
  EXPECT_EQ(engine.wait_started(10s), EngineState::Failed);
  EXPECT_EQ(engine.start_failure(),
            "TCP server failed on 127.0.0.1:" + std::to_string(config.tcp.port) +
                ": Failed to bind TCP server to 127.0.0.1:" + std::to_string(config.tcp.port) +
                ". Check if port is available or firewall is blocking.");
  // A failed start still reaches the stopped state, so a host waiting on it does not hang.
  EXPECT_TRUE(engine.wait_stopped(10s));
  EXPECT_FALSE(queue_in_use(tmp / "taken"));
}

// Stopped under a stream of MLLP messages: every acknowledged message is stored, and the
// queue file is free for another engine at once.
TEST(EngineTest, AStopUnderLoadEndsAndFreesTheQueue) {
  TempDir tmp;
  testing::HttpReceiver webhook;
  auto config = engine_config(tmp / "queue", webhook.url());
  EmbeddedPelorinService host(config);
  // Taken before start, so every thread the run creates must be gone once it stops.
  const auto threads = thread_count();
  host.start();

  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> acknowledged{0};
  std::vector<std::thread> clients;
  // Four client threads, each opening a new connection per message until `sending` turns false.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (sending) {
        if (send_message(config.tcp.port)) ++acknowledged;
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for 50 acknowledgements, at most 10 s, so the stop lands in the middle of a steady
  // stream.
  while (acknowledged < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(acknowledged.load(), 50u);

  EXPECT_TRUE(host.stop());
  EXPECT_FALSE(host.engine_done().valid());
  EXPECT_FALSE(queue_in_use(tmp / "queue"));
  // Opened while the clients are still sending. Success shows the stop freed the queue at once,
  // and sends after the stop fail, so `acknowledged` stops growing.
  auto reopened = queue::MessageQueue::open(config.redb, 10);
  sending = false;
  for (auto& client : clients) client.join();
  // GE rather than EQ: a message can be stored while its acknowledgement never reaches the client.
  EXPECT_GE(reopened->count(std::nullopt), acknowledged.load());
  reopened.reset();
  EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
}

// A delivery that outlasts the host's wait: the stop says the run has not ended, the queue stays
// locked, and no second run may start until a later stop sees it end.
TEST(EngineTest, AStopThatCannotFinishInTimeSaysSoAndKeepsTheRun) {
  TempDir tmp;
  HeldWebhook webhook;
  auto config = engine_config(tmp / "queue", webhook.receiver().url());
  EmbeddedPelorinService host(config);
  host.start();
  // The message is acknowledged and the webhook receives it, then HeldWebhook keeps the delivery
  // open.
  ASSERT_TRUE(send_message(config.tcp.port));
  ASSERT_TRUE(webhook.receiver().wait_for_requests(1));

  // False because the held delivery outlasts the host's wait; the run is kept, not abandoned.
  EXPECT_FALSE(host.stop());
  EXPECT_TRUE(queue_in_use(tmp / "queue"));
  // The future stays valid so that a later stop can still wait for this run.
  EXPECT_TRUE(host.engine_done().valid());
  EXPECT_EQ(error_of([&] { host.start(); }),
            "The previous engine run is still stopping; try again once it has stopped");

  // Once the delivery can finish, a second stop sees the run end and frees the queue.
  webhook.release();
  EXPECT_TRUE(host.stop());
  EXPECT_FALSE(queue_in_use(tmp / "queue"));
  // The delivery in hand ended and was recorded.
  auto queue = queue::MessageQueue::open(config.redb, 10);
  // The delivery that was in progress during the first stop is recorded as completed, not lost.
  EXPECT_EQ(queue->stats().completed, 1u);
}

TEST(EngineTest, AServiceThatEndsOnItsOwnIsReportedOnce) {
  struct Case {
    // `end` settles the promise that stands for the service's run. `expected` is empty when
    // nothing may be reported.
    std::string name;
    std::function<void(std::promise<void>&)> end;
    bool stop_first;
    std::string expected;
  } cases[] = {
      {"failure", [](auto& p) { p.set_exception(std::make_exception_ptr(Error("boom"))); }, false,
       "Thing failed: boom"},
      {"end without a stop", [](auto& p) { p.set_value(); }, false, "Thing stopped unexpectedly"},
      {"end after a stop", [](auto& p) { p.set_value(); }, true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> running;
    std::vector<std::string> heard;
    {
      // The third argument turns the run's error text into the report, as with "boom"; the fourth
      // receives every report, collected in `heard`.
      ServiceTask task(
          "Thing", ShutdownSender(), running.get_future(),
          [](const std::string& error) { return "Thing failed: " + error; },
          [&](const std::string& failure) { heard.push_back(failure); });
      // A stop before the end marks the end as expected, so the third case reports nothing.
      if (c.stop_first) task.stop();
      c.end(running);
      // Joins before `heard` is read; leaving the scope also destroys the task, so a report
      // arriving late would still show up as a second entry.
      task.join();
    }
    EXPECT_EQ(heard, c.expected.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.expected});
  }
}

TEST(QueueLockTest, NoFileIsNotInUse) {
  TempDir tmp;
  // A path that does not exist counts as not in use.
  EXPECT_FALSE(queue_in_use(tmp / "nothing-here"));
  config::RedbConfig redb;
  redb.data_dir = tmp.path();
  {
    auto queue = queue::MessageQueue::open(redb, 10);
    EXPECT_TRUE(queue_in_use(tmp.path()));
  }
  // Closing the queue at the end of the scope releases it with no delay.
  EXPECT_FALSE(queue_in_use(tmp.path()));
}

}  // namespace
}  // namespace pelorin::service
