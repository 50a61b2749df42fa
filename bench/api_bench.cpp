// REST API read latency over real HTTP with a large store: GET /api/stats and the first pages
// of GET /api/messages, as the dashboard asks for them every second.
//
//   api_bench [directory] [--records N] [--requests N]
//
// The directory (default: a fresh one under the system temporary directory) is where the queue
// is filled; everything the benchmark creates there is removed at the end. Requests go one
// after another over one kept-alive connection; the figures are the median and the 99th
// percentile of the whole request as the client sees it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_service.h"
#include "common/log.h"
#include "common/shutdown.h"
#include "common/uuid.h"
#include "config/config.h"
#include "queue/message_queue.h"
#include "queue/storage.h"

namespace {

using namespace pelorin;
using Clock = std::chrono::steady_clock;

// Every filled record carries this one TCP source, so the source column holds a single value
// across the whole store.
const queue::MessageSource kPeer{queue::SourceType::Tcp, "127.0.0.1:40000"};

std::string sample_message(std::uint64_t n) {
  return "MSH|^~\\&|LAB|HOSPITAL|EHR|HOSPITAL|20250203090507||ADT^A01|MSG" + std::to_string(n) +
         "|P|2.5\rEVN|A01|20250203090507\rPID|1||123456^^^HOSPITAL^MR||DOE^JOHN^A||19800101|M|||"
         "1 MAIN ST^^SPRINGFIELD^IL^62701||555-0100|||S||123456789\rPV1|1|I|WARD1^101^A\r"
         "OBX|1|NM|8867-4^HEART RATE^LN||72|/min|60-100|N|||F";
}

// Batched inserts straight into storage, as a long-running broker's history: 96% Completed,
// 2% Failed, 1% Cancelled, 1% Pending.
void fill(queue::MessageQueue& queue, std::uint64_t count) {
  // Records go to storage in groups of 20000, so one million records take 50 insert_many calls;
  // the last group holds the remainder, e.g. 1000001 records end with a group of 1.
  constexpr std::uint64_t kBatch = 20000;
  // Timestamps start thirty days back and rise by one millisecond per record, so created_at orders
  // records the same way as their index i, and one million records span about 17 minutes.
  auto base = now_utc() - std::chrono::hours(24 * 30);
  std::vector<queue::QueuedMessage> batch;
  // i advances inside the inner loop, which stops at a full batch or at count, so the outer loop
  // ends as soon as every record has been built.
  for (std::uint64_t i = 0; i < count;) {
    batch.clear();
    for (std::uint64_t j = 0; j < kBatch && i < count; ++j, ++i) {
      queue::QueuedMessage r;
      r.id = new_uuid_v4();
      r.content = sample_message(i);
      // The state follows i modulo 100: buckets 0 to 95 are Completed, 96 and 97 Failed, 98
      // Cancelled, 99 Pending; e.g. i = 197 lands in bucket 97 and is Failed, i = 299 in bucket 99
      // and is Pending.
      auto bucket = i % 100;
      r.state = bucket < 96    ? queue::MessageState::Completed
                : bucket < 98  ? queue::MessageState::Failed
                : bucket == 98 ? queue::MessageState::Cancelled
                               : queue::MessageState::Pending;
      r.max_attempts = 10;
      // Only failed records look exhausted, with attempts equal to max_attempts and an error text;
      // the other states keep the default attempt count.
      if (r.state == queue::MessageState::Failed) {
        r.attempts = 10;
        r.last_error = "HTTP 503 from webhook";
      }
      r.source = kPeer;
      r.created_at = base + std::chrono::milliseconds(i);
      r.updated_at = r.created_at + std::chrono::seconds(1);
      batch.push_back(std::move(r));
    }
    // Each batch goes through the storage layer directly rather than the queue's enqueue path; the
    // vector is cleared and reused for the next group.
    queue.storage().insert_many(batch);
  }
}

// One kept-alive HTTP/1.1 connection to 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    // TCP_NODELAY sends each small request at once instead of letting Nagle's algorithm hold it,
    // which would add delay to the measured latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // Returns the body; throws unless the status is 200.
  std::string get(const std::string& target) {
    // The request has no body and no Connection header, so under HTTP/1.1 the server keeps the
    // connection open for the next call.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
      auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buffer_.substr(0, head_end);
    // Only the status line's first 12 characters are checked; any status but 200 aborts the run
    // with the header block as the message.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error(head);
    // The length header is looked up in two spellings; its number is read from right after the
    // 16-character prefix.
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    std::size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < head_end + 4 + length) fill();
    std::string body = buffer_.substr(head_end + 4, length);
    // Only this response is erased, so any extra bytes already read stay in buffer_ for the next
    // get().
    buffer_.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  // Each read takes up to 64 KiB; a zero or negative result means the peer closed or an error
  // occurred, and throws so the run stops instead of waiting forever.
  void fill() {
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buffer_;
};

void measure(Client& client, const std::string& target, int requests) {
  // A tenth of the request count is sent first and not timed, e.g. 200 warm-up requests before
  // 2000 measured ones.
  for (int i = 0; i < requests / 10; ++i) client.get(target);  // warm up
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    // bytes keeps only the last response's body size, which the report prints as the response
    // size.
    bytes = client.get(target).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // After sorting, index size/2 is the median and size*99/100 the 99th percentile: with 2000
  // samples these are entries 1000 and 1980; with the 100 samples of requests/20 they are 50 and
  // 99.
  std::printf("  GET %-42s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu bytes)\n",
              target.c_str(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::uint64_t records = 1000000;
  int requests = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A flag takes the next argument as its value; any other argument, including a flag given
    // last, becomes the directory.
    if (arg == "--records" && i + 1 < argc) {
      records = std::stoull(argv[++i]);
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else {
      dir = arg;
    }
  }
  // Without a directory argument a unique folder is made under the temporary directory, and at the
  // end that whole folder is removed rather than just its api-bench subfolder.
  bool own_dir = dir.empty();
  if (own_dir) {
    dir = std::filesystem::temp_directory_path() / ("pelorin-api-bench-" + new_uuid_v4());
  }
  dir /= "api-bench";
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::get("pelorin::queue")->set_level(spdlog::level::warn);
  log::get("pelorin::queue::storage")->set_level(spdlog::level::warn);
  log::get("pelorin::api")->set_level(spdlog::level::warn);

  int rc = 0;
  try {
    auto config = std::make_shared<config::Config>();
    config->api.host = "127.0.0.1";
    // Port 0 lets the service bind any free port; the actual one is read back through
    // service.port().
    config->api.port = 0;
    config->redb.data_dir = dir;
    // The same queue object is later handed to the service, so the API reads exactly the records
    // fill() wrote.
    auto queue = queue::MessageQueue::open(config->redb, 10);
    auto fill_start = Clock::now();
    fill(*queue, records);
    std::printf("stored %llu records in %.1f s (batched set-up, not measured)\n",
                static_cast<unsigned long long>(queue->count(std::nullopt)),
                std::chrono::duration<double>(Clock::now() - fill_start).count());

    boost::asio::io_context io;
    // The work guard keeps io.run() from returning on threads that start before the service has
    // queued any work.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    unsigned network_threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < network_threads; ++i) threads.emplace_back([&] { io.run(); });
    {
      // The sender's signal goes to start(); firing it asks the service to stop, and the returned
      // future becomes ready once it has.
      ShutdownSender sender;
      api::ApiService service(io, config->api,
                              api::ApiState{queue, std::shared_ptr<const config::Config>(config)});
      auto stopped = service.start(sender.signal());
      std::printf("REST API on 127.0.0.1:%u, %u network threads, %d requests per figure\n",
                  service.port(), network_threads, requests);
      {
        // The client lives in its own scope so its kept-alive connection is closed before the
        // service is told to stop.
        Client client(service.port());
        measure(client, "/api/stats", requests);
        measure(client, "/api/messages?limit=20", requests);
        measure(client, "/api/messages?limit=20&offset=20", requests);
        measure(client, "/api/messages?state=failed&limit=20", requests);
        // The unbounded and 1000-record pages are heavier, so they get a quarter and a twentieth
        // of the request count.
        measure(client, "/api/messages", requests / 4);
        measure(client, "/api/messages?limit=1000", requests / 20);
        measure(client, "/readyz", requests);
        measure(client, "/livez", requests);
      }
      sender.fire();
      stopped.wait();
    }
    // Teardown order: the service is already gone, the guard is dropped so run() may return,
    // stop() wakes idle threads, and every thread is joined before io is destroyed.
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ignored;
  // Cleanup runs after success and failure alike; its errors are ignored so they cannot change the
  // exit code.
  std::filesystem::remove_all(own_dir ? dir.parent_path() : dir, ignored);
  return rc;
}
