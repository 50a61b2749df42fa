// The health probe: any 2xx is healthy, everything else is not, a silent service cannot hold
// it, and proxy settings are never used for loopback.
#include "daemon/livez_probe.h"

#include <gtest/gtest.h>

#include "support/livez_stub.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using testing::LivezStub;

std::string loopback(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(LivezProbe, StatusDecides) {
  struct Case {
    int status;
    bool healthy;
  };
  for (const auto& c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{301, false},
                        Case{404, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    LivezStub stub(c.status);
    EXPECT_EQ(probe_livez(loopback(stub.port())), c.healthy);
    EXPECT_EQ(stub.requests(), 1);
  }
}

TEST(LivezProbe, AServiceThatNeverAnswersReadsAsNotHealthy) {
  LivezStub stub(LivezStub::kNeverAnswer);
  EXPECT_FALSE(probe_livez(loopback(stub.port()), std::chrono::milliseconds(300)));
  EXPECT_EQ(stub.requests(), 1);
}

TEST(LivezProbe, NothingListeningReadsAsNotHealthy) {
  std::uint16_t port;
  {
    LivezStub stub(200);
    port = stub.port();
  }
  EXPECT_FALSE(probe_livez(loopback(port)));
}

TEST(LivezProbe, IgnoresProxySettings) {
  testing::ScopedEnv http("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  LivezStub stub(200);
  EXPECT_TRUE(LivezProbe([&] { return loopback(stub.port()); }).healthy());
}

}  // namespace
}  // namespace pelorin::desktop
