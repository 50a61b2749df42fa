// End-to-end delivery: messages enqueued into the durable queue, taken by the worker pool and
// posted to a local keep-alive HTTP receiver that answers 204. Prints messages/s and the
// p50/p99 time from the enqueue call to the receiver's answer, on an idle broker (one message
// at a time) and under load; then the webhook path alone (no queue) for comparison.
//
//   deliver_bench [messages] [queue directory] [workers]
//
// The queue directory defaults to a fresh folder under the system temporary directory; its
// disk's sync latency bounds what the queue can commit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/shutdown.h"
#include "config/sections.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "worker/delivery_batch.h"
#include "worker/webhook_sink.h"
#include "worker/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enqueue and answer times both come from this monotonic clock in nanoseconds, so their difference
// is a latency.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A minimal HTTP/1.1 server on one epoll thread: reads requests with a Content-Length body on
// kept-alive connections and answers each with 204. For every request it calls `on_request`
// with the body before answering.
class FastReceiver {
 public:
  explicit FastReceiver(std::function<void(std::string_view body)> on_request)
      : on_request_(std::move(on_request)) {
    // The listening socket is non-blocking so the accept loop in run() can take every pending
    // connection and stop on EAGAIN.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back
    // for url().
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 512) != 0) {
      // A bind or listen failure ends the whole process, since no delivery can be measured without
      // the receiver.
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The eventfd exists only to wake run() for shutdown; the destructor writes to it.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    add(listen_fd_);
    add(wake_fd_);
    thread_ = std::thread([this] { run(); });
  }

  ~FastReceiver() {
    std::uint64_t one = 1;
    // The write makes wake_fd_ readable, so run() returns at its next epoll_wait and join()
    // completes; sockets are closed only after the thread no longer uses them.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, buffer] : connections_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::close(epoll_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  void add(int fd) {
    epoll_event ev{};
    // Level-triggered EPOLLIN reports a socket while it has unread data, though run() drains each
    // ready socket anyway.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  // The fd leaves epoll before it is closed, and its buffer is erased so a reused fd number starts
  // with an empty buffer.
  void close_connection(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  void run() {
    epoll_event events[64];
    char chunk[64 * 1024];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // A wake-up ends the loop at once, even with other events left in this batch.
        if (fd == wake_fd_) return;
        if (fd == listen_fd_) {
          int c;
          while ((c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Creates an empty input buffer for the new connection.
            connections_[c];
            add(c);
          }
          continue;
        }
        std::string& in = connections_[fd];
        bool open = true;
        // recv runs until it would block, so all bytes available now are appended; 0 or any other
        // error marks the connection for closing after the complete requests already read are
        // answered.
        for (;;) {
          ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got > 0) {
            in.append(chunk, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
          break;
        }
        std::string out;
        for (;;) {
          // One buffer may hold several requests; each complete one is answered in turn, and a
          // partial head or body stays for the next read.
          auto head_end = in.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          std::size_t length = 0;
          std::string_view head(in.data(), head_end);
          // Both header spellings are tried, and a request with neither counts as bodiless; the
          // number is parsed at the same offset in the full buffer, since head starts at its
          // beginning.
          for (std::string_view name : {"Content-Length:", "content-length:"}) {
            if (auto at = head.find(name); at != std::string_view::npos) {
              length = std::strtoull(in.c_str() + at + name.size(), nullptr, 10);
            }
          }
          // E.g. a 150-byte head with Content-Length 900 is complete once 150 + 4 + 900 = 1054
          // bytes are buffered.
          std::size_t total = head_end + 4 + length;
          if (in.size() < total) break;
          // The callback sees the body before the 204 is queued, so the answer time is taken just
          // before the reply is sent.
          on_request_(std::string_view(in).substr(head_end + 4, length));
          // All answers from this read go out together in request order through one send loop.
          out += "HTTP/1.1 204 No Content\r\n\r\n";
          in.erase(0, total);
        }
        if (!out.empty()) {
          std::string_view rest = out;
          while (!rest.empty()) {
            ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent > 0) {
              rest.remove_prefix(static_cast<std::size_t>(sent));
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
              std::this_thread::yield();  // tiny answers; the peer drains them at once
            } else {
              open = false;
              break;
            }
          }
        }
        if (!open) close_connection(fd);
      }
    }
  }

  std::function<void(std::string_view)> on_request_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  // Maps each accepted socket to its unparsed input; only the run() thread touches it until the
  // destructor, which runs after join().
  std::unordered_map<int, std::string> connections_;
  std::thread thread_;
};

// CPU time (user and system) this process has used so far.
std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // E.g. 2 s plus 500000 µs becomes 2500000 µs.
  auto us = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return std::chrono::microseconds(us(usage.ru_utime) + us(usage.ru_stime));
}

std::string message_text(std::size_t seq) {
  return "MSH|^~\\&|LAB|GENERAL HOSPITAL|PELORIN|WARD 7|20250203090507||ORU^R01^ORU_R01|BENCH-" +
         std::to_string(seq) +
         "|P|2.5\r"
         "PID|1||123456^^^HOSP^MR||DOE^JOHN^Q||19800101|M|||1 MAIN ST^^SPRINGFIELD^IL^62701\r"
         "PV1|1|I|W7^101^1^GENERAL HOSPITAL||||1234^SMITH^ANNA|||MED\r"
         "OBR|1|ORD123|FIL456|CBC^COMPLETE BLOOD COUNT^L|||20250203080000\r"
         "OBX|1|NM|WBC^WHITE BLOOD CELLS^L||6.1|10*3/uL|4.0-11.0|N|||F\r"
         "OBX|2|NM|HGB^HEMOGLOBIN^L||14.2|g/dL|13.5-17.5|N|||F\r"
         "OBX|3|NM|PLT^PLATELETS^L||250|10*3/uL|150-400|N|||F";
}

// The sequence number in "BENCH-{n}" of a delivered body, or -1.
long sequence_of(std::string_view body) {
  auto at = body.find("BENCH-");
  if (at == std::string_view::npos) return -1;
  // E.g. a body containing "BENCH-42|P" yields 42, since strtol stops at the first non-digit.
  return std::strtol(body.data() + at + 6, nullptr, 10);
}

// Both vectors are indexed by sequence number and hold now_ns() times; 0 in answered means not yet
// delivered.
struct Timings {
  explicit Timings(std::size_t n) : sent(n), answered(n) {}
  std::vector<std::atomic<std::int64_t>> sent;
  std::vector<std::atomic<std::int64_t>> answered;
  std::atomic<std::size_t> delivered{0};
  std::mutex mutex;
  std::condition_variable changed;

  void on_answer(std::string_view body) {
    long seq = sequence_of(body);
    if (seq < 0 || static_cast<std::size_t>(seq) >= answered.size()) return;
    // exchange stores the time and returns the previous value; a nonzero previous value means this
    // sequence was already counted, so the count and wake-up are skipped.
    if (answered[seq].exchange(now_ns()) != 0) return;  // a redelivery counts once
    delivered.fetch_add(1);
    // Taking the mutex before notifying keeps a waiter that has just checked the predicate under
    // the lock from missing this wake-up.
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  bool wait_delivered(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    // Returns false only if the timeout passes with fewer than count deliveries; the predicate
    // also absorbs spurious wake-ups.
    return changed.wait_for(lock, timeout, [&] { return delivered.load() >= count; });
  }

  // p50 and p99 in milliseconds over [from, to).
  std::pair<double, double> percentiles(std::size_t from, std::size_t to) const {
    std::vector<double> ms;
    for (std::size_t i = from; i < to; ++i) {
      // Undelivered entries are skipped, so a range counts only answered messages.
      if (answered[i] != 0) ms.push_back((answered[i] - sent[i]) / 1e6);
    }
    if (ms.empty()) return {0, 0};
    std::sort(ms.begin(), ms.end());
    // The index is floor(q × n), clamped to the last entry: with 300 samples p50 is entry 150 and
    // p99 entry 297; with one sample both are entry 0.
    auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    return {at(0.50), at(0.99)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pelorin;
  const std::size_t idle_count = 300;
  const std::size_t load_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  std::filesystem::path dir = argc > 2
                                  ? std::filesystem::path(argv[2])
                                  : std::filesystem::temp_directory_path() /
                                        ("pelorin-deliver-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  log::set_level(spdlog::level::warn);

  config::WorkerConfig workers;
  if (argc > 3) workers.count = std::strtoull(argv[3], nullptr, 10);
  // One slot per message across both phases: idle sequences 0 to 299, load sequences from 300
  // onward.
  Timings timings(idle_count + load_count);
  // The receiver is created before the queue and pool and lives to the end of main, so it listens
  // through both the queue phases and the webhook-only phase.
  FastReceiver receiver([&](std::string_view body) { timings.on_answer(body); });

  std::printf("deliver_bench: %zu workers, queue in %s\n", workers.count, dir.c_str());
  {
    config::RedbConfig redb;
    redb.data_dir = dir;
    auto queue = queue::MessageQueue::open(redb, workers.max_attempts);
    std::vector<std::shared_ptr<worker::Sink>> sinks = {
        worker::WebhookSink::create(receiver.url(), "bench-secret", 30)};
    worker::WorkerPool pool(sinks, std::nullopt, queue, workers);
    ShutdownSender stop;
    auto stopped = pool.start(stop.signal());
    const queue::MessageSource source{queue::SourceType::Tcp, "127.0.0.1:50000"};

    // Idle: the workers wait for the queue's wake-up.
    std::this_thread::sleep_for(500ms);
    auto cpu_before = cpu_time();
    auto idle_start = Clock::now();
    std::this_thread::sleep_for(3s);
    // CPU seconds over wall seconds: e.g. 0.03 s of CPU in 3 s is 0.01, printed as 1.00% of one
    // core.
    double idle_cpu = std::chrono::duration<double>(cpu_time() - cpu_before).count() /
                      std::chrono::duration<double>(Clock::now() - idle_start).count();
    std::printf("idle:         %.2f%% of one core with the queue empty\n", idle_cpu * 100);

    // Idle broker: one message at a time.
    for (std::size_t i = 0; i < idle_count; ++i) {
      // The send time is stored before enqueue, so the latency covers the durable enqueue as well
      // as delivery.
      timings.sent[i] = now_ns();
      queue->enqueue_text(message_text(i), source);
      // Waiting for i + 1 deliveries before the next enqueue keeps at most one message in flight
      // in this phase.
      if (!timings.wait_delivered(i + 1, 30s)) {
        std::fprintf(stderr, "message %zu was not delivered\n", i);
        return 1;
      }
    }
    auto [idle_p50, idle_p99] = timings.percentiles(0, idle_count);
    std::printf("idle broker:  %zu messages one at a time: p50 %.2f ms, p99 %.2f ms\n", idle_count,
                idle_p50, idle_p99);

    // Under load: every message enqueued as fast as the queue takes them.
    auto started = Clock::now();
    std::atomic<std::size_t> failed{0};
    for (std::size_t i = idle_count; i < idle_count + load_count; ++i) {
      timings.sent[i] = now_ns();
      // enqueue_async returns without waiting for the store, so this loop times only the
      // hand-over; the callback runs later and only counts errors.
      queue->enqueue_async(message_text(i), source, queue::Priority::Normal,
                           [&](std::string, std::exception_ptr error) {
                             if (error) failed.fetch_add(1);
                           });
    }
    auto enqueued = Clock::now();
    // The count includes the 300 idle deliveries, so this returns once every sequence of both
    // phases is answered.
    if (!timings.wait_delivered(idle_count + load_count, 600s)) {
      std::fprintf(stderr, "only %zu of %zu delivered\n", timings.delivered.load() - idle_count,
                   load_count);
      return 1;
    }
    // Throughput spans from the first enqueue to the last answer, not just the hand-over.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto [load_p50, load_p99] = timings.percentiles(idle_count, idle_count + load_count);
    std::printf(
        "under load:   %zu messages in %.2f s (handed to the queue in %.2f s): %.0f messages/s, "
        "p50 %.1f ms, p99 %.1f ms, %zu enqueue failures\n",
        load_count, seconds, std::chrono::duration<double>(enqueued - started).count(),
        load_count / seconds, load_p50, load_p99, failed.load());
    // The pool is stopped and awaited inside the scope, so pool and queue are destroyed before the
    // directory is removed.
    stop.fire();
    stopped.wait();
  }
  std::filesystem::remove_all(dir);

  // The webhook path alone: the same number of threads posting without the queue.
  {
    // Each thread posts load_count / workers.count messages, at least one: e.g. 20000 over 8
    // threads is 2500 each; a remainder from the division is not posted.
    const std::size_t per_thread = std::max<std::size_t>(1, load_count / workers.count);
    std::atomic<std::size_t> posted{0};
    auto sink = worker::WebhookSink::create(receiver.url(), "bench-secret", 30);
    // One parsed message is shared by all threads, so this phase measures posting without parsing
    // or the queue.
    auto message = parser::Message::parse(message_text(0));
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < workers.count; ++t) {
      threads.emplace_back([&] {
        // Each thread reuses its own batch; begin(1) sizes it for one entry at index 0, and
        // finish() returns one result per entry.
        worker::DeliveryBatch batch;
        for (std::size_t i = 0; i < per_thread; ++i) {
          batch.begin(1);
          sink->add_to(batch, 0, message);
          if (!batch.finish()[0].error) posted.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("webhook only: %zu posts from %zu threads in %.2f s: %.0f posts/s\n", posted.load(),
                workers.count, seconds, posted.load() / seconds);
  }
  return 0;
}
