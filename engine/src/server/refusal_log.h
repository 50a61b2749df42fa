#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelorin::server {

// The log lines of one kind of refusal, at most one per peer address and interval, so that a
// peer refused in a loop cannot flood the log: the first refusal is written at once; those
// within the interval after a line are counted, and written as one line once the interval has
// passed, by the next refusal or by flush(). Every line says how many refusals it stands for.
//
// Remembers at most `max_addresses` addresses, each only while its refusals go on; refusals
// from further addresses are counted and written together, as if from one address.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Line {
    std::string remote_addr;  // of the latest refusal it stands for
    std::size_t bound = 0;    // the bound the latest refusal met
    std::uint64_t count = 0;  // refusals since the address's last line, the latest included
  };
  // Writes one line; called without the log's lock held.
  using Writer = std::function<void(const Line&)>;

  explicit RefusalLog(Writer write, std::chrono::milliseconds interval = std::chrono::seconds(1),
                      std::size_t max_addresses = 1024);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One connection from `address` refused at `now`; `remote_addr` is its address and port as
  // the log shows them. From any thread.
  void refused(const std::string& address, std::string remote_addr, std::size_t bound,
               Clock::time_point now);

  // Writes the lines whose interval has passed by `now`, and forgets the addresses that have
  // had nothing refused for an interval. Called now and then, from any thread.
  void flush(Clock::time_point now);

  // Addresses remembered now.
  std::size_t addresses() const;

 private:
  struct Entry {
    Clock::time_point last_line = Clock::time_point::min();
    Line pending;  // count 0: nothing refused since the last line
  };
  // True when `entry`'s line is due at `now`; takes it into `due` then.
  bool take_due(Entry& entry, Clock::time_point now, Line& due) const;

  const Writer write_;
  const Clock::duration interval_;
  const std::size_t max_addresses_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Entry others_;  // the addresses beyond max_addresses
};

}  // namespace pelorin::server
