// MLLP load generator: N concurrent clients, one message per connection (as the listener
// requires), reporting acknowledged messages per second and the latency from connect to ACK.
//
//   mllp_load [--clients 64] [--messages 200000] [--threads N] [--target HOST:PORT] [--log]
//
// Without --target it starts an in-process TcpServer on 127.0.0.1 with a durable queue in a
// temporary directory (removed afterwards); every ACK then follows a durable store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/shutdown.h"
#include "config/sections.h"
#include "queue/message_queue.h"
#include "server/tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults apply when a flag is absent; port stays 0 unless --target is given, and 0 selects the
// in-process server.
struct Options {
  int clients = 64;
  long messages = 200000;
  int threads = 0;  // io threads of the in-process server; 0: one per hardware thread
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: in-process server
  bool log = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mllp_load [--clients N] [--messages N] [--threads N] "
               "[--target HOST:PORT] [--log]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A flag's value is the next argument; a flag with nothing after it prints usage and exits
    // with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--clients") {
      options.clients = std::stoi(value());
    } else if (arg == "--messages") {
      options.messages = std::stol(value());
    } else if (arg == "--threads") {
      options.threads = std::stoi(value());
    } else if (arg == "--target") {
      auto target = value();
      // The last colon splits host from port, so IPv6 works: "[::1]:2575" gives host "[::1]",
      // stripped to "::1", and port 2575.
      auto colon = target.rfind(':');
      if (colon == std::string::npos) usage();
      options.host = target.substr(0, colon);
      if (options.host.size() > 2 && options.host.front() == '[') {
        options.host = options.host.substr(1, options.host.size() - 2);
      }
      // std::stoi throws on a non-numeric port, which ends the program.
      options.port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    } else if (arg == "--log") {
      options.log = true;
    } else {
      usage();
    }
  }
  // At least one client and one message are required; otherwise usage ends the run.
  if (options.clients < 1 || options.messages < 1) usage();
  return options;
}

// n appears in the control ID, in the patient ID as 100000 + n and in the visit number, so every
// message sent is distinct.
std::string sample_message(long n) {
  return "MSH|^~\\&|LOADGEN|BENCH|PELORIN|HOSP|20250203090507||ADT^A01^ADT_A01|LOAD" +
         std::to_string(n) + "|P|2.5\rEVN|A01|20250203090507\rPID|1||" +
         std::to_string(100000 + n) +
         "^^^HOSP^MR||DOE^JOHN^A||19800101|M|||1 MAIN ST^^SPRINGFIELD^IL^62701||555-0100\r"
         "PV1|1|I|WARD^101^A|||||||MED||||||||V" +
         std::to_string(n) + "\r";
}

// One message on a fresh connection; true when an "AA" acknowledgement came back.
bool send_one(const sockaddr_storage& address, socklen_t length, const std::string& frame) {
  // Each call opens a fresh socket in the prepared address's family, so the same code serves IPv4
  // and IPv6.
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The frame goes out in one call; a short send counts as a failure and is not retried.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(frame.size())) {
      std::string reply;
      char buffer[2048];
      // Reads until the reply ends with the same two bytes the client ends its frame with, or
      // until the peer closes or errors.
      while (true) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\x1C\x0D") == 0) break;
      }
      // Success needs an MSA segment with code AA right after a segment separator; any other code,
      // a closed socket or a failed connect returns false.
      ok = reply.find("\rMSA|AA|") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank over indices 0 to n-1, rounded: with 1000 samples p50 is entry 500 (499.5 rounded
  // up) and p99 entry 989 (989.01 rounded down).
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  // The machine may be shared: the report says how busy it was before we began.
  double load_before = -1;
  if (std::FILE* loadavg = std::fopen("/proc/loadavg", "r")) {
    // Only the first field of /proc/loadavg, the 1-minute average, is read; -1 marks it
    // unavailable and drops that report line.
    if (std::fscanf(loadavg, "%lf", &load_before) != 1) load_before = -1;
    std::fclose(loadavg);
  }
  if (!options.log) pelorin::log::set_level(spdlog::level::warn);

  // The in-process server: a durable queue in a temporary directory, io threads, the listener.
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<pelorin::queue::MessageQueue> queue;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  std::unique_ptr<pelorin::server::TcpServer> server;
  pelorin::ShutdownSender shutdown;
  std::future<void> server_stopped;
  if (options.port == 0) {
    // mkdtemp replaces the six X characters in place, so pattern afterwards names the created
    // directory.
    auto pattern = (std::filesystem::temp_directory_path() / "mllp_load-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    data_dir = pattern;
    pelorin::config::RedbConfig redb;
    redb.data_dir = *data_dir;
    queue = pelorin::queue::MessageQueue::open(redb, 10);
    pelorin::config::TcpConfig tcp;
    tcp.host = options.host;
    tcp.port = 0;
    server = std::make_unique<pelorin::server::TcpServer>(tcp, queue, io);
    server_stopped = server->start(shutdown.signal());
    // A future already ready right after start means the server did not start; get() rethrows that
    // error, which ends the program.
    if (server_stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      server_stopped.get();  // the bind error
    }
    options.port = server->port();
    // hardware_concurrency may return 0, so at least one io thread is started.
    int threads = options.threads > 0 ? options.threads
                                      : static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < std::max(threads, 1); ++i) {
      io_threads.emplace_back([&io] {
        ::pthread_setname_np(::pthread_self(), "server-io");  // told apart in profiles
        io.run();
      });
    }
  }

  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Only numeric addresses are accepted, IPv4 tried before IPv6; v4 and v6 view the same storage,
  // so only one is filled.
  if (inet_pton(AF_INET, options.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.port);
    length = sizeof(sockaddr_in6);
  } else {
    std::fprintf(stderr, "not a numeric address: %s\n", options.host.c_str());
    return 2;
  }

  // next hands out message numbers: each client takes the next free one until all are taken, so
  // each number from 0 to messages-1 is sent once.
  std::atomic<long> next{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(options.clients));
  const auto begin = Clock::now();
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < options.clients; ++c) {
      clients.emplace_back([&, c] {
        ::pthread_setname_np(::pthread_self(), "client");
        // Each thread appends only to its own vector, so no lock is needed; the vectors are merged
        // after every thread is joined.
        auto& mine = latencies[static_cast<std::size_t>(c)];
        for (long n = next++; n < options.messages; n = next++) {
          std::string frame(1, '\x0B');
          frame.append(sample_message(n)).append("\x1C\x0D");
          // Timing starts before connect, so each latency covers connect, send and the wait for
          // the ACK.
          auto started = Clock::now();
          if (send_one(address, length, frame)) {
            mine.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
          } else {
            ++failed;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  // The duration runs from before the first client thread starts to after the last one joins.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (load_before >= 0) {
    std::printf("load average      %.2f (1 min, before the run) on %u hardware threads\n",
                load_before, std::thread::hardware_concurrency());
  }
  std::printf("target            %s:%u (%s)\n", options.host.c_str(), options.port,
              data_dir ? "in-process server, durable queue" : "external");
  std::printf("clients           %d, one message per connection\n", options.clients);
  std::printf("acknowledged      %zu of %ld (%ld failed) in %.2f s\n", all.size(), options.messages,
              failed.load(), seconds);
  std::printf("throughput        %.0f acknowledged msgs/s\n",
              static_cast<double>(all.size()) / seconds);
  std::printf("latency (ms)      p50 %.3f  p99 %.3f  max %.3f\n", percentile(all, 0.50),
              percentile(all, 0.99), all.empty() ? 0.0 : all.back());

  // The exit status is 1 when any message failed or, with the in-process server, when the queue's
  // pending count differs from the ACKs received.
  int status = failed.load() == 0 ? 0 : 1;
  if (server) {
    // The server is stopped before the queue's stats are read; the wait is bounded at 30 s.
    shutdown.fire();
    server_stopped.wait_for(std::chrono::seconds(30));
    auto stored = queue->stats().pending;
    std::printf("stored (pending)  %llu\n", static_cast<unsigned long long>(stored));
    if (stored != all.size()) status = 1;
    // Teardown order: the server first, then the guard and io so the io threads return, then the
    // queue, and only then its directory.
    server.reset();
    work.reset();
    io.stop();
    for (auto& t : io_threads) t.join();
    queue.reset();
    std::filesystem::remove_all(*data_dir);
  }
  return status;
}
