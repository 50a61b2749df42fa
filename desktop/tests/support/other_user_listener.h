#pragma once
// A program of another local user (nobody) that takes TCP ports the moment they are free, as
// one polling bind() would, and answers whatever connects there with "HTTP/1.1 200 OK". Running
// a program as another user needs root.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace pelorin::desktop::testing {

struct PortToTake {
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  bool v6_only = false;  // an IPv6 listener that takes no IPv4 connections
};

class OtherUserListener {
 public:
  explicit OtherUserListener(const std::vector<PortToTake>& ports);
  // Why this machine cannot run it (not root, no setpriv or python3); empty when it can.
  static std::string unavailable();
  // Whether it holds every port within `limit`.
  bool wait_holding(std::chrono::seconds limit) const;
  std::string output() const { return process_->output(); }

 private:
  TempFolder folder_;
  std::size_t count_;
  std::unique_ptr<pelorin::testing::ChildProcess> process_;
};

}  // namespace pelorin::desktop::testing
