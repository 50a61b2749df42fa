// Serves the REST API's routes on 127.0.0.1 until SIGINT or SIGTERM, for load tools:
//   build/bench/api_livez_server 7890 [network-threads]
//   wrk -t4 -c64 -d10s http://127.0.0.1:7890/livez
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
#include "common/shutdown.h"

// Serves the router built from a default-constructed state behind a plain Server, so cheap routes
// such as /livez can be load-tested without a queue.
int main(int argc, char** argv) {
  using namespace pelorin;
  api::ServerOptions options;
  options.host = "127.0.0.1";
  // The first argument is the port, 7888 when absent; the second is the thread count, otherwise
  // one per hardware thread and at least one.
  options.port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 7888;
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                              : std::max(1u, std::thread::hardware_concurrency());

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  ShutdownSender sender;
  api::Server server(io, options, api::make_router({}));
  auto stopped = server.start(sender.signal());
  std::printf("serving on 127.0.0.1:%u with %u network threads\n", server.port(), threads);
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM fires the shutdown signal, which makes the server stop and its future ready.
  signals.async_wait([&](const boost::system::error_code&, int) { sender.fire(); });

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // main blocks here until the server has stopped; then the guard is dropped and io stopped so the
  // pool threads return and can be joined.
  stopped.wait();
  work.reset();
  io.stop();
  for (auto& thread : pool) thread.join();
  return 0;
}
