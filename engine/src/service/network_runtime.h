#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace pelorin::service {

// The engine's shared network runtime: one io_context run by one thread per hardware thread
// (at least two). MLLP and REST connections, timers and the uptime reporter run on it.
class NetworkRuntime {
 public:
  NetworkRuntime();
  // Finishes (as finish() with no grace) if that has not been done.
  ~NetworkRuntime();
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  boost::asio::io_context& io();

  // Lets the threads run what is still queued (handlers that hold the last references to a
  // stopped service, say) until nothing is left, for at most `grace`; then drops the rest and
  // joins every thread. Call once the services on it have ended.
  void finish(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::service
