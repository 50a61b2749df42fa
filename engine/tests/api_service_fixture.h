#pragma once

// A running ApiService over a real queue in a temporary directory, on loopback port 0, served
// by a few io_context threads; for the tests that talk to the REST API over HTTP.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api/api_service.h"
#include "common/shutdown.h"
#include "config/config.h"
#include "queue/message_queue.h"
#include "support/temp_dir.h"

namespace pelorin::testing {

class ApiServiceFixture : public ::testing::Test {
 protected:
  static constexpr int kNetworkThreads = 3;

  static config::Config test_config(const std::filesystem::path& data_dir) {
    config::Config config;
    config.api.host = "127.0.0.1";
    config.api.port = 0;
    config.redb.data_dir = data_dir;
    config::SinkConfig::Webhook with_secret;
    with_secret.url = "http://hook-user:hook-pass@127.0.0.1:9/hook?token=q-token&ward=3";
    with_secret.secret = "s3cret-token";
    config::SinkConfig::Webhook without_secret;
    without_secret.url = "http://127.0.0.1:9/other";
    config.sinks = {config::SinkConfig{with_secret}, config::SinkConfig{without_secret}};
    return config;
  }

  void SetUp() override {
    config_ = std::make_shared<const config::Config>(test_config(dir_ / "queue"));
    queue_ = queue::MessageQueue::open(config_->redb, config_->workers.max_attempts);
    for (int i = 0; i < kNetworkThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    service_.emplace(io_, config_->api, api::ApiState{queue_, config_});
    stopped_ = service_->start(sender_.signal());
    port_ = service_->port();
  }

  void TearDown() override {
    sender_.fire();
    EXPECT_EQ(stopped_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    service_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  TempDir dir_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<queue::MessageQueue> queue_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  ShutdownSender sender_;
  std::optional<api::ApiService> service_;
  std::future<void> stopped_;
  std::uint16_t port_ = 0;
};

}  // namespace pelorin::testing
