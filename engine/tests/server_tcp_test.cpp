#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/shutdown.h"
#include "config/sections.h"
#include "metrics/metrics.h"
#include "queue/message_queue.h"
#include "server/tcp_server.h"
#include "support/log_capture.h"
#include "support/mllp_client.h"
#include "support/temp_dir.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::MatchesRegex;
using testing::mllp_frame;
using testing::MllpClient;

const std::string kSample = "MSH|^~\\&|A|B|C|D|||ADT^A01|42|P|2.5";
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

std::shared_ptr<queue::MessageQueue> open_queue(const std::filesystem::path& dir) {
  config::RedbConfig redb;
  redb.data_dir = dir;
  return queue::MessageQueue::open(redb, 10);
}

// A listener on loopback port 0 over a real queue in a temporary directory, served by two
// network threads.
class Listener {
 public:
  explicit Listener(ServerLimits limits = {}, std::string host = "127.0.0.1")
      : queue_(open_queue(dir_.path())), work_(boost::asio::make_work_guard(io_)) {
    config::TcpConfig tcp;
    tcp.host = std::move(host);
    tcp.port = 0;
    server_ = std::make_unique<TcpServer>(tcp, queue_, io_, limits);
    stopped_ = server_->start(shutdown_.signal());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Listener() {
    shutdown_.fire();
    if (stopped_.valid()) stopped_.wait_for(10s);
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // The queue's writer thread may still be inside its post of the last acknowledgement's
    // completion: stop it before the io_context it posts to is destroyed.
    queue_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  MllpClient connect(const std::string& host = "127.0.0.1") const {
    return MllpClient(host, port());
  }
  void fire_shutdown() { shutdown_.fire(); }
  std::future<void>& stopped() { return stopped_; }
  queue::MessageQueue& queue() { return *queue_; }

  std::vector<queue::QueuedMessage> stored() { return queue_->list(std::nullopt, 100, 0); }

 private:
  pelorin::testing::TempDir dir_;
  std::shared_ptr<queue::MessageQueue> queue_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ShutdownSender shutdown_;
  std::unique_ptr<TcpServer> server_;
  std::future<void> stopped_;
  std::vector<std::thread> threads_;
};

// The MSH and MSA lines of a framed acknowledgement, or a failure.
std::vector<std::string> ack_lines(const std::string& reply) {
  EXPECT_GE(reply.size(), 3u);
  EXPECT_EQ(reply.front(), '\x0B');
  EXPECT_EQ(reply.substr(reply.size() - 2), "\x1C\x0D");
  std::vector<std::string> lines;
  std::string text = reply.substr(1, reply.size() - 3);
  std::size_t start = 0;
  for (auto cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', start)) {
    lines.push_back(text.substr(start, cr - start));
    start = cr + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(TcpServer, AcknowledgesAStoredMessageAndCloses) {
  LogCapture logs(spdlog::level::debug);
  Listener listener;
  EXPECT_TRUE(logs.contains({"INFO pelorin::server: TCP server listening host=127.0.0.1 port=" +
                             std::to_string(listener.port())}));
  auto client = listener.connect();
  // A stray carriage return before the start block is ignored.
  ASSERT_TRUE(client.send("\r" + mllp_frame(kSample)));
  auto reply = client.read_until_closed();
  ASSERT_TRUE(reply.closed);
  EXPECT_FALSE(reply.reset);

  auto lines = ack_lines(reply.bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("MSH\\|\\^~\\\\&\\|C\\|D\\|A\\|B\\|[0-9]{14}\\|\\|ACK\\|" +
                                     kUuid + "\\|P\\|2\\.5"));
  EXPECT_EQ(lines[1], "MSA|AA|42|");

  auto stored = listener.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, kSample);
  EXPECT_EQ(stored[0].source.source_type, queue::SourceType::Tcp);
  const auto peer = "127.0.0.1:" + std::to_string(client.local_port());
  EXPECT_EQ(stored[0].source.details, peer);
  EXPECT_EQ(stored[0].state, queue::MessageState::Pending);
  EXPECT_EQ(stored[0].priority, queue::Priority::Normal);

  EXPECT_TRUE(logs.contains({"INFO pelorin::server: Received HL7 message", "remote_addr=" + peer,
                             "message_type=ADT", "trigger_event=A01", "message_id=42",
                             "sending_app=A", "sending_facility=B"}));
  EXPECT_TRUE(
      logs.contains({"DEBUG pelorin::server: Message enqueued", "queue_id=" + stored[0].id}));
  EXPECT_TRUE(logs.contains({"INFO pelorin::server: Sent ACK response", "message_id=42"}));
}

TEST(TcpServer, GivesAnIpv6PeerInBrackets) {
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(ServerLimits{}, "::1");
  } catch (const Error&) {  // cannot bind: this machine has no IPv6 loopback
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto client = listener->connect("::1");
  ASSERT_TRUE(client.send_frame(kSample));
  ASSERT_TRUE(client.read_until_closed().closed);
  auto stored = listener->stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source.details, "[::1]:" + std::to_string(client.local_port()));
}

TEST(TcpServer, AcknowledgesAMessageWithoutControlIdWithTheGeneratedOne) {
  LogCapture logs;
  Listener listener;
  auto client = listener.connect();
  ASSERT_TRUE(client.send_frame("MSH|^~\\&|SEND|SFAC"));
  auto reply = client.read_until_closed();
  auto lines = ack_lines(reply.bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("MSH\\|\\^~\\\\&\\|\\|\\|SEND\\|SFAC\\|[0-9]{14}\\|\\|ACK\\|" +
                                     kUuid + "\\|\\|"));
  std::smatch id;
  ASSERT_TRUE(std::regex_match(lines[1], id, std::regex("MSA\\|AA\\|(" + kUuid + ")\\|")));

  auto stored = listener.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "MSH|^~\\&|SEND|SFAC||||||" + id[1].str());
  EXPECT_TRUE(logs.contains({"Received HL7 message", "message_id=" + id[1].str()}));
  EXPECT_TRUE(logs.contains({"Sent ACK response", "message_id=" + id[1].str()}));
}

TEST(TcpServer, ReassemblesAFrameSplitAcrossManyWrites) {
  LogCapture logs(spdlog::level::trace);
  Listener listener;
  auto client = listener.connect();
  // An FS without CR inside the content belongs to the message.
  const std::string text = kSample +
                           "\rNTE|1||a\x1C"
                           "b";
  for (char byte : mllp_frame(text)) ASSERT_TRUE(client.send(std::string(1, byte)));
  auto reply = client.read_until_closed();
  EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
  auto stored = listener.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, text);

  const auto length = std::to_string(text.size());
  EXPECT_TRUE(logs.contains({"TRACE pelorin::server::mllp: Found MLLP start marker (VT)"}));
  EXPECT_TRUE(logs.contains({"TRACE pelorin::server::mllp: Found MLLP end markers (FS+CR)"}));
  EXPECT_TRUE(logs.contains(
      {"TRACE pelorin::server::mllp: Extracted MLLP message content message_length=" + length}));
  EXPECT_TRUE(logs.contains({"TRACE pelorin::server::mllp: Sending MLLP-framed message"}));
}

TEST(TcpServer, AnswersOnlyTheFirstOfTwoFramesInOneWrite) {
  Listener listener;
  auto client = listener.connect();
  ASSERT_TRUE(
      client.send(mllp_frame(kSample) + mllp_frame("MSH|^~\\&|X|Y|Z|W|||ADT^A02|43|P|2.5")));
  auto reply = client.read_until_closed();
  ASSERT_TRUE(reply.closed);
  auto lines = ack_lines(reply.bytes);
  ASSERT_EQ(lines.size(), 2u);  // exactly one acknowledgement
  EXPECT_EQ(lines[1], "MSA|AA|42|");
  auto stored = listener.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, kSample);
}

TEST(TcpServer, ClosesWithoutAnswerWhatCannotBeReadOrParsed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;  // the client half-closes after sending
  };
  const std::vector<Case> cases = {
      {"empty frame", mllp_frame(""), false},
      {"white space only", mllp_frame(" \r\n"), false},
      {"invalid UTF-8", mllp_frame("MSH|^~\\&|A\xFF|B|||||ADT^A01|1|P|2.5"), false},
      {"truncated UTF-8", mllp_frame("MSH|^~\\&|A\xE2\x82"), false},
      {"not starting with MSH", mllp_frame("PID|1\rMSH|^~\\&|A"), false},
      {"second MSH segment", mllp_frame(kSample + "\rMSH|^~\\&|B"), false},
      {"peer closes before the start block", "\r\n", true},
      {"peer closes before the end block", "\x0B" + kSample + "\x1C", true},
      {"peer closes at once", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Listener listener;
    auto client = listener.connect();
    ASSERT_TRUE(client.send(c.bytes));
    if (c.close_write) client.shutdown_write();
    auto reply = client.read_until_closed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(logs.wait_for({"ERROR pelorin::server: Connection handler error",
                               "remote_addr=127.0.0.1:" + std::to_string(client.local_port()),
                               "error=\"Failed to read MLLP message\""}));
    EXPECT_TRUE(listener.stored().empty());
  }
}

TEST(TcpServer, NothingIsStoredWhenThePeerVanishesMidFrame) {
  LogCapture logs;
  Listener listener;
  {
    auto client = listener.connect();
    ASSERT_TRUE(client.send("\x0B" + kSample));
  }  // closed without the end block
  EXPECT_TRUE(logs.wait_for({"Connection handler error", "error=\"Failed to read MLLP message\""}));
  EXPECT_TRUE(listener.stored().empty());
}

TEST(TcpServer, ClosesAConnectionThatExceedsABound) {
  ServerLimits limits;
  limits.frame.max_frame_bytes = 1024;
  limits.frame.max_skipped_bytes = 512;
  limits.idle_timeout = 300ms;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"frame larger than the bound", "\x0B" + kSample + "\rNTE|1||" + std::string(2048, 'x')},
      {"too much before the start block", std::string(1024, '\n')},
      {"silent peer", ""},
      {"peer that stops mid-frame", "\x0B" + kSample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Listener listener(limits);
    auto client = listener.connect();
    ASSERT_TRUE(client.send(c.bytes));
    // The client keeps its side open: the server alone ends the connection.
    auto reply = client.read_until_closed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(
        logs.wait_for({"Connection handler error", "error=\"Failed to read MLLP message\""}));
    EXPECT_TRUE(listener.stored().empty());
  }
}

// Sends one byte to each of its connections every 50 ms, so none of them is ever idle, until
// it is destroyed; a connection the server has closed is left alone.
class Trickler {
 public:
  explicit Trickler(std::vector<MllpClient>& clients)
      : thread_([this, &clients] {
          while (!stop_.load()) {
            for (auto& client : clients) (void)client.send("x");
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(TcpServer, ClosesAFrameThatTricklesPastItsDeadline) {
  ServerLimits limits;
  limits.frame_timeout = 500ms;
  limits.idle_timeout = 60s;
  LogCapture logs(spdlog::level::debug);
  Listener listener(limits);
  std::vector<MllpClient> clients;
  clients.push_back(listener.connect());
  ASSERT_TRUE(clients[0].send("\x0B" + kSample));
  Trickler trickler(clients);
  // Well within the idle time-out, which the trickle keeps from ever passing.
  auto reply = clients[0].read_until_closed(20s);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(logs.wait_for({"Connection handler error", "error=\"Failed to read MLLP message\"",
                             "MLLP frame not complete within 500 ms"}));
  EXPECT_TRUE(listener.stored().empty());
}

// Peers that trickle their frames keep an honest sender out no longer than the frame
// deadline, and one address cannot take every slot at all.
TEST(TcpServer, OneAddressCannotTakeEverySlot) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.max_connections_per_peer = 2;
  limits.idle_timeout = 60s;
  limits.frame_timeout = 60s;
  LogCapture logs;
  Listener listener(limits);
  std::vector<MllpClient> one_address;
  for (int i = 0; i < 3; ++i) {
    one_address.emplace_back("127.0.0.1", listener.port(), "127.0.0.3");
    ASSERT_TRUE(one_address.back().send("\x0B" + kSample));
  }
  Trickler trickle(one_address);
  // Its third connection is closed at once, unanswered.
  EXPECT_TRUE(
      logs.wait_for({"WARN pelorin::server: Connection refused: too many connections "
                     "from this address",
                     "remote_addr=127.0.0.3:", "limit=2"}));
  EXPECT_TRUE(one_address.back().read_until_closed().closed);

  // Another address is served at once, far sooner than the frame deadline frees anything.
  MllpClient honest("127.0.0.1", listener.port(), "127.0.0.2");
  ASSERT_TRUE(honest.send_frame(kSample));
  auto reply = honest.read_until_closed(20s);
  ASSERT_TRUE(reply.closed);
  EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
}

TEST(TcpServer, TricklingAddressesHoldTheirSlotsOnlyUntilTheFrameDeadline) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.idle_timeout = 60s;
  limits.frame_timeout = 1s;
  LogCapture logs(spdlog::level::debug);
  Listener listener(limits);
  std::vector<MllpClient> tricklers;
  for (int i = 0; i < 4; ++i) {
    tricklers.emplace_back("127.0.0.1", listener.port(), "127.0.0." + std::to_string(3 + i));
    ASSERT_TRUE(tricklers.back().send("\x0B" + kSample));
  }
  Trickler trickle(tricklers);
  ASSERT_TRUE(logs.wait_for({"Accepted new connection", "remote_addr=127.0.0.6:"}));
  // Every slot is held: the honest sender waits in the backlog until the deadline frees one,
  // however long the tricklers would go on (the idle time-out never passes for them).
  MllpClient honest("127.0.0.1", listener.port(), "127.0.0.2");
  ASSERT_TRUE(honest.send_frame(kSample));
  auto reply = honest.read_until_closed(20s);
  ASSERT_TRUE(reply.closed);
  EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
  EXPECT_TRUE(logs.contains({"MLLP frame not complete within 1 s"}));
}

// Unfinished frames together hold no more memory than their bound: a connection whose frame
// would pass it is closed with the reason logged, while small messages are still taken.
TEST(TcpServer, UnfinishedFramesStayUnderTheirMemoryBound) {
  ServerLimits limits;
  limits.frame.max_frame_bytes = 1 << 20;
  limits.unfinished_frames = {.total = (3 << 20) / 2, .per_peer = (3 << 20) / 2, .reserve = 0};
  LogCapture logs;
  Listener listener(limits);
  std::vector<MllpClient> large;
  const std::string almost_whole = "\x0B" + kSample + "\rOBX|1|ED|" + std::string(900 << 10, 'A');
  for (int i = 0; i < 2; ++i) {
    large.push_back(listener.connect());
    ASSERT_TRUE(large.back().send(almost_whole));
  }
  EXPECT_TRUE(
      logs.wait_for({"WARN pelorin::server: Connection closed: unfinished frames would "
                     "pass their memory bound",
                     "bound_bytes=1572864", "count=1"}));
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("memory bound") != std::string::npos;
                          }),
            1);
  // That line stands for the connection: no error line besides it.
  EXPECT_FALSE(logs.contains({"Connection handler error"}));

  auto honest = listener.connect();
  ASSERT_TRUE(honest.send_frame(kSample));
  EXPECT_EQ(ack_lines(honest.read_until_closed().bytes).at(1), "MSA|AA|42|");
  // The frame that fitted is still being taken, and stored once it ends.
  std::size_t open = 0;
  for (auto& client : large) {
    if (client.send("\x1C\x0D")) {
      auto reply = client.read_until_closed();
      if (!reply.bytes.empty()) {
        EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
        ++open;
      }
    }
  }
  EXPECT_EQ(open, 1u);
  EXPECT_EQ(listener.stored().size(), 2u);
}

// Sends `bytes` and waits until the server has read them all, or closed the connection.
void send_and_wait_until_read(MllpClient& client, const std::string& address,
                              const std::string& bytes) {
  auto& received = metrics::tcp_bytes_received_from(address);
  const auto expected = received.get() + bytes.size();
  (void)client.send(bytes);  // a refused connection is reset while the bytes are still going
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.get() < expected && !client.readable_within(5ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server neither read nor closed";
  }
}

// The lines that contain every one of `parts`, and the sum of their `count` fields.
struct Counted {
  std::size_t lines = 0;
  std::uint64_t count = 0;
};
Counted counted(const LogCapture& logs, std::initializer_list<std::string> parts) {
  Counted result;
  static const std::regex count(" count=([0-9]+)");
  for (const auto& line : logs.lines()) {
    if (!std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return line.find(part) != std::string::npos;
        })) {
      continue;
    }
    ++result.lines;
    std::smatch match;
    if (std::regex_search(line, match, count)) result.count += std::stoull(match[1].str());
  }
  return result;
}

// Waits until the lines with every one of `parts` count `expected` refusals in all.
Counted wait_for_count(const LogCapture& logs, std::initializer_list<std::string> parts,
                       std::uint64_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto result = counted(logs, parts);
  while (result.count < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    result = counted(logs, parts);
  }
  return result;
}

// One address holds no more than its share of the unfinished-frame memory, and large frames
// from any number of addresses leave the reserve to ordinary ones: an honest sender of
// ordinary messages on another address is served while they hold all they may.
TEST(TcpServer, HoldersOfLargeUnfinishedFramesLeaveRoomForOtherAddresses) {
  constexpr std::size_t kFrame = 256 << 10;
  constexpr std::size_t kHeld = kFrame + 1;  // the most that one frame of kFrame bytes holds
  ServerLimits limits;
  limits.frame.max_frame_bytes = kFrame;
  limits.unfinished_frames = {
      .total = 8 * kHeld, .per_peer = 4 * kHeld, .reserve = 2 * kHeld, .ordinary_frame = 64 << 10};
  // Each holder's connections send a frame of the largest size but for its end block, one
  // after another; those that find no room are closed.
  struct Holder {
    std::string address;
    int connections;
    int refused;
    std::size_t bound_bytes;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
  };
  const std::vector<Case> cases = {
      {"one address", {{"127.0.0.3", 9, 5, 4 * kHeld}}},
      {"two addresses", {{"127.0.0.3", 5, 1, 4 * kHeld}, {"127.0.0.4", 5, 3, 6 * kHeld}}},
  };
  std::string large = "\x0B" + kSample + "\rOBX|1|ED|";
  large.resize(1 + kFrame, 'A');
  const std::vector<std::string> ordinary = {
      kSample, kSample + "\rOBX|1|ED|" + std::string(60 << 10, 'B'), kSample};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Listener listener(limits);
    std::vector<MllpClient> holding;
    for (const auto& holder : c.holders) {
      for (int i = 0; i < holder.connections; ++i) {
        holding.emplace_back("127.0.0.1", listener.port(), holder.address);
        send_and_wait_until_read(holding.back(), holder.address, large);
      }
    }
    for (const auto& text : ordinary) {
      MllpClient honest("127.0.0.1", listener.port(), "127.0.0.2");
      ASSERT_TRUE(honest.send_frame(text));
      auto reply = honest.read_until_closed();
      ASSERT_TRUE(reply.closed);
      EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
    }
    for (const auto& holder : c.holders) {
      auto refusals = wait_for_count(
          logs,
          {"WARN pelorin::server: Connection closed: unfinished frames would pass their memory "
           "bound",
           "remote_addr=" + holder.address + ":",
           "bound_bytes=" + std::to_string(holder.bound_bytes)},
          holder.refused);
      EXPECT_EQ(refusals.count, static_cast<std::uint64_t>(holder.refused)) << holder.address;
    }
    EXPECT_EQ(counted(logs, {"memory bound", "remote_addr=127.0.0.2:"}).lines, 0u);
  }
}

// A peer that reconnects in a loop while it holds every connection it may is refused each
// time, but logged at most about once a second, each line with the refusals since the last.
TEST(TcpServer, LogsTheRefusalsOfAReconnectingAddressAtMostOnceASecond) {
  ServerLimits limits;
  limits.max_connections_per_peer = 2;
  LogCapture logs(spdlog::level::debug);
  Listener listener(limits);
  std::vector<MllpClient> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back("127.0.0.1", listener.port(), "127.0.0.3");
    ASSERT_TRUE(
        logs.wait_for({"Accepted new connection",
                       "remote_addr=127.0.0.3:" + std::to_string(held.back().local_port())}));
  }
  const auto began = std::chrono::steady_clock::now();
  constexpr int kRefused = 300;
  for (int i = 0; i < kRefused; ++i) {
    MllpClient again("127.0.0.1", listener.port(), "127.0.0.3");
    auto reply = again.read_until_closed();
    ASSERT_TRUE(reply.closed);
    ASSERT_EQ(reply.bytes, "");
  }
  const std::initializer_list<std::string> refusal = {
      "WARN pelorin::server: Connection refused: too many connections from this address",
      "remote_addr=127.0.0.3:", "limit=2"};
  auto refusals = wait_for_count(logs, refusal, kRefused);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(refusals.count, static_cast<std::uint64_t>(kRefused));
  // One line at once, then at most one per second.
  EXPECT_LE(refusals.lines, 2 + static_cast<std::size_t>(elapsed / 1s));
}

TEST(TcpServer, AcknowledgementSurvivesUnreadInputFromThePeer) {
  Listener listener;
  auto client = listener.connect();
  // Far more trailing bytes than one read takes: they are still unread when the ACK goes out.
  ASSERT_TRUE(client.send(mllp_frame(kSample) + std::string(512 * 1024, 'z')));
  auto reply = client.read_until_closed();
  ASSERT_TRUE(reply.closed);
  EXPECT_FALSE(reply.reset);
  EXPECT_EQ(ack_lines(reply.bytes).at(1), "MSA|AA|42|");
}

TEST(TcpServer, LeavesConnectionsBeyondTheCapInTheBacklog) {
  ServerLimits limits;
  limits.max_connections = 1;
  LogCapture logs(spdlog::level::debug);
  Listener listener(limits);

  auto first = listener.connect();
  ASSERT_TRUE(first.send("\x0B" + kSample));
  ASSERT_TRUE(logs.wait_for({"Accepted new connection"}));

  auto second = listener.connect();  // completes in the kernel's backlog
  ASSERT_TRUE(second.send_frame("MSH|^~\\&|X|Y|Z|W|||ADT^A02|43|P|2.5"));
  // Not served while the first holds the only slot.
  EXPECT_FALSE(second.readable_within(300ms));
  EXPECT_TRUE(listener.stored().empty());

  ASSERT_TRUE(first.send("\x1C\x0D"));
  EXPECT_EQ(ack_lines(first.read_until_closed().bytes).at(1), "MSA|AA|42|");
  first.close();  // or the server drains it for a while
  EXPECT_EQ(ack_lines(second.read_until_closed().bytes).at(1), "MSA|AA|43|");
  EXPECT_EQ(listener.stored().size(), 2u);
}

TEST(TcpServer, PausesAfterAFailedAccept) {
  ServerLimits limits;
  limits.accept_error_pause = 500ms;
  LogCapture logs;
  Listener listener(limits);

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  std::vector<int> fillers;
  struct Restore {
    rlimit limit;
    std::vector<int>& fillers;
    ~Restore() {
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (int fd : fillers) ::close(fd);
    }
  } restore{original, fillers};

  // The client's socket is the highest descriptor below the new limit, and every one below it
  // is taken: the server's accept then fails for want of a descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  MllpClient client(fd);
  for (int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC); filler >= 0;
       filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (filler > fd) {
      ::close(filler);
      break;
    }
    fillers.push_back(filler);
  }
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(fd) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto began = std::chrono::steady_clock::now();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ASSERT_TRUE(logs.wait_for({"ERROR pelorin::server: Failed to accept connection", "error="}));
  // A spinning loop logs thousands of failures in this time; a pausing one about one per pause.
  std::this_thread::sleep_for(400ms);
  const auto lines = logs.lines();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  auto failures = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.find("Failed to accept connection") != std::string::npos;
  });
  EXPECT_LE(failures, 1 + elapsed / limits.accept_error_pause);

  // Once descriptors are available again the waiting connection is served.
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(client.send_frame(kSample));
  EXPECT_EQ(ack_lines(client.read_until_closed().bytes).at(1), "MSA|AA|42|");
}

TEST(TcpServer, ShutdownStopsAcceptingButFinishesAcceptedConnections) {
  LogCapture logs(spdlog::level::debug);
  Listener listener;
  const auto port = listener.port();
  auto accepted = listener.connect();
  ASSERT_TRUE(accepted.send("\x0B" + kSample));
  ASSERT_TRUE(logs.wait_for({"Accepted new connection"}));

  listener.fire_shutdown();
  // The listening socket is closed soon after the signal; until then a probe may still get in,
  // and it ends at once because the probe closes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testing::connection_refused("127.0.0.1", port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still accepting after shutdown";
    std::this_thread::sleep_for(10ms);
  }
  // The service has not ended: a connection of its own is still open.
  EXPECT_EQ(listener.stopped().wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(accepted.send("\x1C\x0D"));
  EXPECT_EQ(ack_lines(accepted.read_until_closed().bytes).at(1), "MSA|AA|42|");
  accepted.close();
  ASSERT_EQ(listener.stopped().wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(listener.stopped().get());
}

TEST(TcpServer, CountsConnectionsMessagesAndFailures) {
  auto& received = metrics::messages_received_total().with("tcp");
  auto& acks = metrics::tcp_acks_sent_total().with("AA");
  auto& accepted = metrics::tcp_connections_total().with("accepted");
  auto& bytes = metrics::tcp_bytes_received_total().with("127.0.0.1");
  auto& decode_failed = metrics::messages_failed_total().with("tcp", "decode");
  auto& parse_failed = metrics::messages_failed_total().with("tcp", "parse");
  const auto before =
      std::vector<std::uint64_t>{received.get(), acks.get(),          accepted.get(),
                                 bytes.get(),    decode_failed.get(), parse_failed.get()};

  Listener listener;
  const std::vector<std::string> sent = {mllp_frame(kSample), mllp_frame("PID|1"),
                                         mllp_frame("MSH|^~\\&|\xFF"), ""};
  for (const auto& bytes_sent : sent) {
    auto client = listener.connect();
    ASSERT_TRUE(client.send(bytes_sent));
    client.shutdown_write();
    ASSERT_TRUE(client.read_until_closed().closed);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (metrics::tcp_connections_active().get() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }

  std::uint64_t total = 0;
  for (const auto& s : sent) total += s.size();
  EXPECT_EQ(received.get() - before[0], 1u);
  EXPECT_EQ(acks.get() - before[1], 1u);
  EXPECT_EQ(accepted.get() - before[2], sent.size());
  EXPECT_EQ(bytes.get() - before[3], total);
  EXPECT_EQ(decode_failed.get() - before[4], 1u);  // the peer that sent nothing is no message
  EXPECT_EQ(parse_failed.get() - before[5], 1u);
}

TEST(TcpServer, ReportsAPortInUse) {
  Listener first;
  boost::asio::io_context io;
  config::TcpConfig tcp;
  tcp.host = "127.0.0.1";
  tcp.port = first.port();
  pelorin::testing::TempDir dir;
  TcpServer second(tcp, open_queue(dir.path()), io);
  ShutdownSender shutdown;
  try {
    second.start(shutdown.signal());
    FAIL() << "bind succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to bind TCP server to 127.0.0.1:" + std::to_string(tcp.port));
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_THAT(e.chain()[1], HasSubstr("in use"));
  }
  EXPECT_EQ(second.port(), 0);
}

}  // namespace
}  // namespace pelorin::server
