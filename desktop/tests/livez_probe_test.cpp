// The health probe: any 2xx of this user's listener is healthy, everything else is not (another
// user's answer least of all), a silent service cannot hold it, proxy settings are never used
// for loopback, and it names the service's ports that another user holds.
#include "daemon/livez_probe.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/livez_stub.h"
#include "support/other_user_listener.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using testing::LivezStub;
using testing::OtherUserListener;

// IPv4 loopback URL for a port, the form the probe is given.
std::string loopback(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(LivezProbe, StatusDecides) {
  struct Case {
    int status;
    bool healthy;
  };
  // Any 2xx is healthy, including 299; redirects and errors are not. The stub counts requests, so
  // each probe must send exactly one, with no retry.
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
  // A 300 ms deadline bounds the wait on a stub that never answers.
  EXPECT_FALSE(probe_livez(loopback(stub.port()), std::chrono::milliseconds(300)));
  EXPECT_EQ(stub.requests(), 1);
}

TEST(LivezProbe, NothingListeningReadsAsNotHealthy) {
  // Takes the port of a stub that is destroyed at the closing brace, so nothing listens on it
  // afterwards.
  std::uint16_t port;
  {
    LivezStub stub(200);
    port = stub.port();
  }
  EXPECT_FALSE(probe_livez(loopback(port)));
}

TEST(LivezProbe, IgnoresProxySettings) {
  // Both proxy variables point at loopback port 9. The probe must still reach the stub directly.
  testing::ScopedEnv http("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  LivezStub stub(200);
  EXPECT_TRUE(LivezProbe([&] { return loopback(stub.port()); }).healthy());
}

TEST(LivezProbe, AnotherUsersListenerIsNeverTheService) {
  if (const auto why = OtherUserListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto api = pelorin::testing::free_tcp_port();
  auto mllp = pelorin::testing::free_tcp_port();
  while (mllp == api) mllp = pelorin::testing::free_tcp_port();
  const std::optional<ListenAddress> mllp_address = ListenAddress{"0.0.0.0", mllp};
  LivezProbe probe([&] { return loopback(api); }, [&] { return mllp_address; });
  EXPECT_EQ(probe.port_of_another_user(), std::nullopt);
  {
    OtherUserListener other({{"0.0.0.0", mllp}});
    ASSERT_TRUE(other.wait_holding(std::chrono::seconds(10))) << other.output();
    // With only the MLLP port held by the other user, it is named as a TCP port with the address
    // as configured.
    EXPECT_EQ(probe.port_of_another_user(), "TCP port 0.0.0.0:" + std::to_string(mllp));
  }
  OtherUserListener other({{"127.0.0.1", api}, {"0.0.0.0", mllp}});
  ASSERT_TRUE(other.wait_holding(std::chrono::seconds(10))) << other.output();
  // The other user's listener does answer /livez with 200, yet the probe must call it unhealthy.
  // Once the API port is held too, it is the port named.
  EXPECT_EQ(pelorin::testing::HttpClient(api).get("/livez").status, 200);
  EXPECT_FALSE(probe_livez(loopback(api)));
  EXPECT_FALSE(probe.healthy());
  EXPECT_EQ(probe.port_of_another_user(), "API port 127.0.0.1:" + std::to_string(api));
}

}  // namespace
}  // namespace pelorin::desktop
