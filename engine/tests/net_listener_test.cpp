// The one TCP listener under both servers: binding each form of host, the connection cap and
// a stop that waits for the last connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "net/listener.h"
#include "support/mllp_client.h"

namespace pelorin::net {
namespace {

using namespace std::chrono_literals;
using testing::MllpClient;

// A listener on its own io_context thread, keeping what it hands over.
class Harness {
 public:
  explicit Harness(ListenerOptions options) {
    ListenerHooks hooks;
    hooks.on_accept = [this](AcceptedConnection accepted) {
      std::lock_guard lock(mutex_);
      accepted_.push_back(std::move(accepted));
      changed_.notify_all();
    };
    hooks.on_idle = [this] {
      std::lock_guard lock(mutex_);
      idle_ = true;
      changed_.notify_all();
    };
    listener_ = std::make_unique<Listener>(io_, std::move(options), std::move(hooks));
  }
  ~Harness() {
    listener_->stop();
    release_all();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

  Listener& listener() { return *listener_; }
  void start() {
    listener_->bind();
    listener_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Waits until `count` connections were handed over; false at the deadline.
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_.size() >= count; });
  }
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return idle_; });
  }
  std::size_t accepted_count() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  AcceptedConnection first() {
    std::lock_guard lock(mutex_);
    return accepted_.front();
  }
  // Closes every connection taken so far and frees its place.
  void release_all() {
    std::lock_guard lock(mutex_);
    for (auto& accepted : accepted_) {
      if (accepted.fd >= 0) ::close(accepted.fd);
      accepted.fd = -1;
      accepted.slot.reset();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AcceptedConnection> accepted_;
  bool idle_ = false;
};

TEST(NetListener, BindsEachFormOfHost) {
  struct Case {
    std::string host, connect_to, peer;
    bool ipv6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", "::1", true},
      {"[::1]", "::1", "::1", true},
      {"localhost", "127.0.0.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Harness harness({.host = c.host});
    ASSERT_NO_THROW(harness.start());
    ASSERT_NE(harness.listener().port(), 0);
    EXPECT_EQ(harness.listener().address(), c.connect_to);
    MllpClient client(c.connect_to, harness.listener().port());
    ASSERT_TRUE(harness.wait_accepted(1));
    auto accepted = harness.first();
    EXPECT_EQ(accepted.address, c.peer);
    EXPECT_EQ(accepted.ipv6, c.ipv6);
    EXPECT_EQ(accepted.port, client.local_port());
  }
}

TEST(NetListener, ATakenPortIsTheSystemsError) {
  Harness first({.host = "127.0.0.1"});
  first.start();
  Harness second({.host = "127.0.0.1", .port = first.listener().port()});
  try {
    second.listener().bind();
    FAIL() << "bound a taken port";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Address already in use");
  }
}

// At the cap, further connections wait in the backlog until a place is free; a stop reports
// idle only once the last place is given back.
TEST(NetListener, CapAndStop) {
  Harness harness({.host = "127.0.0.1", .max_connections = 1});
  harness.start();
  MllpClient first("127.0.0.1", harness.listener().port());
  MllpClient second("127.0.0.1", harness.listener().port());
  ASSERT_TRUE(harness.wait_accepted(1));
  EXPECT_FALSE(harness.wait_accepted(2, 300ms)) << "accepted beyond the cap";
  harness.release_all();
  ASSERT_TRUE(harness.wait_accepted(2));

  harness.listener().stop();
  EXPECT_FALSE(harness.wait_idle(200ms)) << "idle while a connection holds its place";
  harness.release_all();
  EXPECT_TRUE(harness.wait_idle(10s));
  EXPECT_TRUE(testing::connection_refused("127.0.0.1", harness.listener().port()));
}

}  // namespace
}  // namespace pelorin::net
