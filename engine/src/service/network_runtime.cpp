/*
 * Runs one io_context on a fixed set of threads. A work guard keeps them inside run() until
 * finish() drops it; a counter and condition variable then let finish wait for the queue to drain
 * before it stops the context and joins.
 */
#include "service/network_runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelorin::service {

struct NetworkRuntime::Impl {
  boost::asio::io_context io;
  // Kept in an optional so finish() can reset it; while it lives, run() does not return on an
  // empty queue.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // threads still inside io.run()
};

NetworkRuntime::NetworkRuntime() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  // With hardware_concurrency 0 (unknown) or 1, two threads still start.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  s.running = count;
  s.threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    s.threads.emplace_back([&s] {
      s.io.run();
      std::lock_guard lock(s.mutex);
      if (--s.running == 0) s.idle.notify_all();
    });
  }
}

NetworkRuntime::~NetworkRuntime() {
  finish(std::chrono::milliseconds(0));
}

boost::asio::io_context& NetworkRuntime::io() {
  return impl_->io;
}

void NetworkRuntime::finish(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  // A second call returns here, since the first cleared the threads.
  if (s.threads.empty()) return;
  s.guard.reset();
  {
    std::unique_lock lock(s.mutex);
    if (!s.idle.wait_for(lock, grace, [&] { return s.running == 0; })) s.io.stop();
  }
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
}

}  // namespace pelorin::service
