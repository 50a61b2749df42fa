/*
 * Runs reset_pelorin_database against a real engine in a temporary engine home. The fixture starts
 * the host and places it in EngineSlot, sends messages over MLLP, and reads the message total from
 * the REST API. A reset must delete the queue file, start the engine again and report on the
 * console. It must refuse an empty slot, leave a queue alone that another engine's lock holds, and
 * keep two concurrent resets from interleaving their stop and start.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine_slot/engine_slot.h"
#include "queue/engine_lock.h"
#include "reset/reset_database.h"
#include "service/embedded_service.h"
#include "support/engine_home.h"
#include "support/error_of.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/mllp_client.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using pelorin::testing::error_of;

class ResetTest : public ::testing::Test {
 protected:
  // The host is started before it is stored, so the slot holds a running engine.
  void start_engine() {
    auto host = home.host();
    host->start();
    slot.store(std::move(host));
  }
  std::uint64_t total_messages() {
    pelorin::testing::HttpClient client(home.api_port());
    auto response = client.get("/api/messages");
    EXPECT_EQ(response.status, 200);
    // The total field of /api/messages is the count of queued messages.
    return nlohmann::json::parse(response.body).at("total").get<std::uint64_t>();
  }
  void send_message() {
    pelorin::testing::MllpClient client("127.0.0.1", home.tcp_port());
    ASSERT_TRUE(client.send_frame(testing::sample_hl7()));
    // The engine is expected to close the connection after taking the frame.
    EXPECT_TRUE(client.read_until_closed().closed);
  }

  testing::EngineHome home;
  testing::FakeConsole console;
  EngineSlot slot;
};

TEST_F(ResetTest, EmptiesTheQueueAndRestartsTheEngine) {
  start_engine();
  send_message();
  send_message();
  ASSERT_EQ(total_messages(), 2u);

  reset_pelorin_database(slot, console);

  // Console lines carry an "out: " prefix, and the deletion line names the queue file's path.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "out: Database file deleted: " + home.queue_file().string(),
                                 "out: Pelorin database reset successfully",
                             }));
  EXPECT_EQ(total_messages(), 0u);
  // A new message is accepted after the reset, which shows the engine was started again.
  send_message();
  EXPECT_EQ(total_messages(), 1u);
  EXPECT_TRUE(slot.lock()->stop());
}

TEST_F(ResetTest, EmptySlotIsRefused) {
  // An empty slot is refused before anything is written to the console.
  slot.store(nullptr);
  EXPECT_EQ(error_of([&] { reset_pelorin_database(slot, console); }),
            "Cannot reset database: embedded service not available");
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ResetTest, QueueHeldByAnotherEngineIsNotDeleted) {
  // Our host has no run (an earlier restart failed); another engine has the queue open.
  slot.store(home.host());
  std::filesystem::create_directories(home.queue_file().parent_path());
  // The test's own EngineLock on the queue file stands for another engine; the reset must leave
  // the file in place.
  queue::EngineLock other_engine(home.queue_file());

  EXPECT_EQ(error_of([&] { reset_pelorin_database(slot, console); }),
            "Failed to delete database file: the queue is in use by another engine");
  EXPECT_TRUE(std::filesystem::exists(home.queue_file()));
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ResetTest, NoQueueFileStillRestarts) {
  // With no queue file there is no deletion line, but the engine is still started, which the
  // message total below relies on.
  slot.store(home.host());  // never started: no queue file yet
  reset_pelorin_database(slot, console);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"out: Pelorin database reset successfully"}));
  EXPECT_EQ(total_messages(), 0u);
  EXPECT_TRUE(slot.lock()->stop());
}

TEST_F(ResetTest, TwoResetsDoNotInterleave) {
  start_engine();
  // Captures info-level logs to recover the order in which the two resets stop and start the
  // engine.
  pelorin::testing::LogCapture logs(spdlog::level::info);
  std::thread first([&] { reset_pelorin_database(slot, console); });
  std::thread second([&] { reset_pelorin_database(slot, console); });
  first.join();
  second.join();

  std::vector<std::string> steps;
  for (const auto& line : logs.lines()) {
    if (line.find("Stopping embedded Pelorin service") != std::string::npos)
      steps.push_back("stop");
    if (line.find("Embedded Pelorin service started") != std::string::npos)
      steps.push_back("start");
  }
  // Each reset's stop is followed by its own start before the other reset stops the engine.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_TRUE(slot.lock()->stop());
}

}  // namespace
}  // namespace pelorin::desktop
