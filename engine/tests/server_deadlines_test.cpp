#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/connection_deadlines.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionDeadlines::Clock;

// A connected pair of sockets: `ours` is watched, `peer` observes what happens to it.
struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    ::close(ours);
    ::close(peer);
  }
  // True when the peer sees the end of the stream at once.
  bool peer_sees_end() const {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(ConnectionDeadlines, ShutsDownOnlySocketsPastTheirDeadline) {
  ConnectionDeadlines deadlines;
  SocketPair late, early, unset, removed;
  ConnectionDeadlines::Entry late_entry(late.ours), early_entry(early.ours),
      unset_entry(unset.ours), removed_entry(removed.ours);
  const auto now = Clock::now();
  late_entry.expire_at(now - 1ms);
  early_entry.expire_at(now + 1h);
  removed_entry.expire_at(now - 1ms);
  for (auto* entry : {&late_entry, &early_entry, &unset_entry, &removed_entry}) {
    deadlines.add(*entry);
  }
  deadlines.remove(removed_entry);

  EXPECT_EQ(deadlines.sweep(now), 1u);
  EXPECT_TRUE(late_entry.expired());
  EXPECT_TRUE(late.peer_sees_end());
  for (auto* pair : {&early, &unset, &removed}) EXPECT_FALSE(pair->peer_sees_end());
  EXPECT_FALSE(early_entry.expired());
  EXPECT_FALSE(removed_entry.expired());

  // An expired entry is not shut down twice; a deadline moved later is kept.
  early_entry.never_expire();
  EXPECT_EQ(deadlines.sweep(now + 2h), 0u);
  early_entry.expire_at(now + 1h);
  EXPECT_EQ(deadlines.sweep(now + 2h), 1u);
  EXPECT_TRUE(early.peer_sees_end());

  for (auto* entry : {&late_entry, &early_entry, &unset_entry}) deadlines.remove(*entry);
}

}  // namespace
}  // namespace pelorin::server
