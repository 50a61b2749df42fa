#pragma once
// A loopback HTTP server on a free port that answers every request with one fixed status, or
// accepts connections and never answers.
#include <atomic>
#include <cstdint>
#include <thread>

namespace pelorin::desktop::testing {

class LivezStub {
 public:
  static constexpr int kNeverAnswer = 0;
  explicit LivezStub(int status);
  ~LivezStub();
  LivezStub(const LivezStub&) = delete;
  LivezStub& operator=(const LivezStub&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve();

  int status_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pelorin::desktop::testing
