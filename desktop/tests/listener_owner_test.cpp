// Whose listener a connection reaches, with real listening sockets of this user and of another
// one (nobody): the most specific listener decides, a wildcard target is reached on loopback.
#include "daemon/listener_owner.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/child_process.h"
#include "support/listening_port.h"
#include "support/other_user_listener.h"

namespace pelorin::desktop {
namespace {

using testing::OtherUserListener;
using testing::PortToTake;

TEST(ListenerOwner, TheListenerThatWouldTakeTheConnectionDecides) {
  // Needs a helper that can listen as another user; skipped wherever that helper cannot run.
  if (const auto why = OtherUserListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr auto kNobody = ListenerOwner::Nobody;
  constexpr auto kUs = ListenerOwner::ThisUser;
  constexpr auto kOther = ListenerOwner::AnotherUser;
  struct Expect {
    const char* host;
    ListenerOwner owner;
  };
  struct Case {
    const char* name;
    bool ours;  // this user listens on every IPv4 address
    std::vector<PortToTake> theirs;
    std::vector<Expect> expected;
  };
  // "::" alone listens on both families, so it also takes 127.0.0.1. The form with true binds IPv6
  // only and leaves IPv4 to ours. Wildcard targets resolve to loopback of their family.
  const Case cases[] = {
      {"nothing listens", false, {}, {{"127.0.0.1", kNobody}, {"::1", kNobody}}},
      {"ours on every IPv4 address",
       true,
       {},
       {{"127.0.0.1", kUs}, {"0.0.0.0", kUs}, {"::1", kNobody}}},
      {"theirs on IPv4 loopback",
       false,
       {{"127.0.0.1"}},
       {{"127.0.0.1", kOther}, {"::1", kNobody}}},
      {"theirs on every address of both families",
       false,
       {{"::"}},
       {{"127.0.0.1", kOther}, {"[::1]", kOther}, {"0.0.0.0", kOther}}},
      {"ours on IPv4, theirs on IPv6 loopback",
       true,
       {{"::1"}},
       {{"127.0.0.1", kUs}, {"[::1]", kOther}}},
      {"ours on IPv4, theirs on every IPv6 address only",
       true,
       {{"::", 0, true}},
       {{"127.0.0.1", kUs}, {"::", kOther}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new free port per case keeps listeners from earlier cases out of the result.
    const auto port = pelorin::testing::free_tcp_port();
    std::optional<pelorin::testing::ListeningPort> ours;
    if (c.ours) ours.emplace(port);
    std::vector<PortToTake> theirs = c.theirs;
    // The port in the table is left unset there and is filled in here.
    for (auto& p : theirs) p.port = port;
    std::optional<OtherUserListener> other;
    if (!theirs.empty()) {
      other.emplace(theirs);
      // Waits until the other user's process holds its sockets, so the checks cannot run before
      // they exist.
      ASSERT_TRUE(other->wait_holding(std::chrono::seconds(10))) << other->output();
    }
    for (const auto& e : c.expected) {
      SCOPED_TRACE(e.host);
      EXPECT_EQ(listener_owner(e.host, port), e.owner);
    }
  }
}

}  // namespace
}  // namespace pelorin::desktop
