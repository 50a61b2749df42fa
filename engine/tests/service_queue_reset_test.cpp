// Emptying the queue is the engine host's own operation: stop, delete the file under the
// queue's lock, start again.
#include <gtest/gtest.h>

#include "config/config.h"
#include "queue/engine_lock.h"
#include "service/embedded_service.h"
#include "support/child_process.h"
#include "support/error_of.h"
#include "support/listening_port.h"
#include "support/mllp_client.h"
#include "support/temp_dir.h"

namespace pelorin::service {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;

// Builds a config where only the MLLP listener on `tcp_port` matters: the API is off, there is one
// worker with up to 1000 attempts, the single sink is a webhook to port 9 on loopback, and the
// queue files live under `queue_dir`.
config::Config listener_only(const fs::path& queue_dir, std::uint16_t tcp_port) {
  config::Config config;
  config.tcp.host = "127.0.0.1";
  config.tcp.port = tcp_port;
  config.api.enabled = false;
  config.sinks.push_back(config::SinkConfig::Webhook{"http://127.0.0.1:9/x", std::nullopt, 1});
  config.workers.count = 1;
  config.workers.max_attempts = 1000;
  config.redb.data_dir = queue_dir;
  return config;
}

// The first half sends one message so the queue file exists before the reset; the second half
// removes the file first, to show that the reset still restarts the engine when there is nothing
// to delete.
TEST(QueueResetTest, StopsDeletesUnderTheLockAndStartsAgain) {
  TempDir tmp;
  const auto port = testing::free_tcp_port();
  EmbeddedPelorinService host(listener_only(tmp / "queue", port));
  host.start();
  {
    testing::MllpClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send_frame("MSH|^~\\&|A|B|C|D|20250101120000||ADT^A01|C1|P|2.5\r"));
    // The exchange must have ended with the server closing the connection before the reset runs.
    ASSERT_TRUE(client.read_until_closed().closed);
  }
  std::vector<fs::path> deleted;
  host.reset_queue([&](const fs::path& file) {
    deleted.push_back(file);
    // The callback runs after the deletion, so the file must already be gone when it is called.
    EXPECT_FALSE(fs::exists(file));
  });
  EXPECT_EQ(deleted, std::vector<fs::path>{tmp / "queue" / "queue.redb"});
  EXPECT_TRUE(host.running());
  EXPECT_TRUE(fs::exists(tmp / "queue" / "queue.redb"));  // the new run's empty queue
  EXPECT_TRUE(host.stop());

  // No file: nothing to delete, the engine starts all the same.
  fs::remove(tmp / "queue" / "queue.redb");
  deleted.clear();
  host.reset_queue([&](const fs::path& file) { deleted.push_back(file); });
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(host.running());
  EXPECT_TRUE(host.stop());
}

TEST(QueueResetTest, AQueueAnotherEngineHoldsIsLeftAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "queue");
  // Holding an EngineLock on the queue file, as another engine would, makes reset_queue refuse to
  // delete it.
  queue::EngineLock other_engine(tmp / "queue" / "queue.redb");
  EmbeddedPelorinService host(listener_only(tmp / "queue", testing::free_tcp_port()));
  EXPECT_EQ(error_of([&] { host.reset_queue({}); }),
            "Failed to delete database file: the queue is in use by another engine");
  EXPECT_TRUE(fs::exists(tmp / "queue" / "queue.redb"));
  // The host was never started, and the refused reset does not start it.
  EXPECT_FALSE(host.running());
}

TEST(QueueResetTest, AFailedRestartLeavesTheEngineStoppedAndSaysWhy) {
  // Another listener already holds the port, so the engine cannot bind it when it restarts after
  // the reset.
  testing::ListeningPort other_program;
  TempDir tmp;
  EmbeddedPelorinService host(listener_only(tmp / "queue", other_program.port()));
  EXPECT_EQ(
      error_of([&] { host.reset_queue({}); }),
      "Failed to restart service: TCP port 127.0.0.1:" + std::to_string(other_program.port()) +
          " is already in use. Please close the application using this port or change the "
          "port in settings.");
  // A failed restart leaves the host stopped rather than half running.
  EXPECT_FALSE(host.running());
}

}  // namespace
}  // namespace pelorin::service
