/*
 * Exercises the REST API's router, origin policy and HTTP server; the server tests use real
 * sockets on a boost io_context. ApiServerTest runs that context on four threads, which keep
 * running because of a work guard. start() builds a Server on a kernel-chosen loopback port and
 * hands it a ShutdownSender's signal. TearDown fires the sender and waits for the stopped future
 * before it destroys the server, drops the guard and joins the threads. Gate lets a handler block
 * mid-request so tests can watch a request in progress, and eventually() polls conditions that
 * change on the server's threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "api/origin_policy.h"
#include "api/router.h"
#include "api/routes.h"
#include "api/server.h"
#include "common/error.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace pelorin::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpHeaders;
using testing::LogCapture;

// Shared bound for polling, gate waits and waits on the stopped future.
constexpr auto kDeadline = 10s;
// Compared byte for byte both with make_router's /livez answer and with the fixture's health_like
// handler.
constexpr std::string_view kHealthBody =
    R"({"status":"healthy","version":"0.1.1","uptime_seconds":0})";

// Waits for `condition` to hold, polling, until the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = kDeadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline counts a condition that became true during the final sleep.
  return condition();
}

// A gate a handler can wait at until the test opens it, and that tells the test it was reached.
class Gate {
 public:
  // Counts the arrival and wakes wait_arrived, then blocks until open(). open_ is never reset, so
  // every handler arriving after open() passes straight through.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than `count` handlers arrived within kDeadline.
    return changed_.wait_for(lock, kDeadline, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// Router

Router table_router() {
  // Mixes literal and parameter segments at the same depth so that the table can check which one
  // wins. Only /livez runs inline.
  Router router;
  auto ok = [](const Request&) { return status_response(200); };
  router.add(Method::Get, "/livez", ok, Execution::Inline);
  router.add(Method::Get, "/api/messages", ok);
  router.add(Method::Post, "/api/messages/clear", ok);
  router.add(Method::Get, "/api/messages/:id", ok);
  router.add(Method::Post, "/api/messages/:id/retry", ok);
  router.add(Method::Delete, "/api/messages/:id", ok);
  router.add(Method::Get, "/a/:x/c", ok);
  router.add(Method::Get, "/a/b/:y", ok);
  return router;
}

TEST(RouterTest, MatchesMethodAndPath) {
  using Kind = Router::Match::Kind;
  struct Case {
    Method method;
    std::string_view path;
    Kind kind;
    std::string_view pattern;
    std::string_view allow;
    PathParams params;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Method::Get, "/livez", Kind::Found, "/livez", "GET, HEAD", {}},
      {Method::Head, "/livez", Kind::Found, "/livez", "GET, HEAD", {}},
      {Method::Post, "/livez", Kind::MethodNotAllowed, "/livez", "GET, HEAD", {}},
      {Method::Get, "/livez/", Kind::NotFound, "", "", {}},
      {Method::Get, "/api/messages/", Kind::NotFound, "", "", {}},
      {Method::Get, "/nowhere", Kind::NotFound, "", "", {}},
      {Method::Get, "", Kind::NotFound, "", "", {}},
      {Method::Get, "*", Kind::NotFound, "", "", {}},
      // The literal path wins over the parameter, whatever the method.
      {Method::Post, "/api/messages/clear", Kind::Found, "/api/messages/clear", "POST", {}},
      {Method::Get, "/api/messages/clear", Kind::MethodNotAllowed, "/api/messages/clear", "POST", {}},
      {Method::Delete, "/api/messages/clear", Kind::MethodNotAllowed, "/api/messages/clear", "POST",
       {}},
      {Method::Get, "/api/messages/42", Kind::Found, "/api/messages/:id", "GET, HEAD, DELETE",
       {{"id", "42"}}},
      {Method::Delete, "/api/messages/42", Kind::Found, "/api/messages/:id", "GET, HEAD, DELETE",
       {{"id", "42"}}},
      {Method::Post, "/api/messages/42", Kind::MethodNotAllowed, "/api/messages/:id",
       "GET, HEAD, DELETE", {}},
      {Method::Post, "/api/messages/42/retry", Kind::Found, "/api/messages/:id/retry", "POST",
       {{"id", "42"}}},
      {Method::Post, "/api/messages/clear/retry", Kind::Found, "/api/messages/:id/retry", "POST",
       {{"id", "clear"}}},
      {Method::Get, "/api/messages/%7Bab%20cd%7D", Kind::Found, "/api/messages/:id",
       "GET, HEAD, DELETE", {{"id", "{ab cd}"}}},
      {Method::Get, "/api/messages/%zz", Kind::BadPath, "/api/messages/:id", "GET, HEAD, DELETE", {}},
      {Method::Get, "/api/messages/%4", Kind::BadPath, "/api/messages/:id", "GET, HEAD, DELETE", {}},
      {Method::Other, "/api/messages/42", Kind::MethodNotAllowed, "/api/messages/:id",
       "GET, HEAD, DELETE", {}},
      // The earlier literal segment decides between two parameter patterns.
      {Method::Get, "/a/b/c", Kind::Found, "/a/b/:y", "GET, HEAD", {{"y", "c"}}},
      {Method::Get, "/a/z/c", Kind::Found, "/a/:x/c", "GET, HEAD", {{"x", "z"}}},
  };
  // clang-format on
  Router router = table_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + std::string(c.path));
    auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.pattern, c.pattern);
    EXPECT_EQ(match.allow, c.allow);
    EXPECT_EQ(match.params, c.params);
    if (c.kind == Kind::Found) {
      ASSERT_NE(match.route, nullptr);
      // HEAD matches the GET route, so the matched route's method is Get for a HEAD case.
      EXPECT_EQ(match.route->method, c.method == Method::Head ? Method::Get : c.method);
    }
  }
}

TEST(RouterTest, RefusesClashingOrMalformedRoutes) {
  Router router;
  auto ok = [](const Request&) { return status_response(200); };
  router.add(Method::Get, "/items/:id", ok);
  // Adding the same method and pattern twice throws. So does the same shape with a different
  // parameter name, a path without a leading slash, or a parameter with no name.
  EXPECT_THROW(router.add(Method::Get, "/items/:id", ok), Error);
  EXPECT_THROW(router.add(Method::Delete, "/items/:name", ok), Error);
  EXPECT_THROW(router.add(Method::Get, "items", ok), Error);
  EXPECT_THROW(router.add(Method::Get, "/items/:", ok), Error);
  // Accepted: same shape, same parameter name, a method not yet registered there.
  EXPECT_NO_THROW(router.add(Method::Delete, "/items/:id", ok));
}

// ---------------------------------------------------------------------------------------------
// Origin policy

TEST(OriginPolicyTest, HostHeader) {
  struct Case {
    std::string_view api_host;
    std::string_view host;
    bool allowed;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:7888", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost:1420", true},
      {"127.0.0.1", "LocalHost", true},
      {"127.0.0.1", "[::1]:7888", true},
      {"127.0.0.1", "evil.example:7888", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "127.0.0.1.nip.io:7888", false},
      {"127.0.0.1", "192.168.1.20:7888", false},
      {"127.0.0.1", "localhost:80x", false},
      {"127.0.0.1", "user@localhost", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "[::1", false},
      {"broker.lan", "Broker.LAN:7888", true},
      {"broker.lan", "other.lan:7888", false},
      {"::1", "[::1]:7888", true},
      {"fd00::5", "[FD00::5]:7888", true},
      // Listening on every address: other machines come by IP address, never by a name.
      {"0.0.0.0", "192.168.1.20:7888", true},
      {"0.0.0.0", "[fe80::1]:7888", true},
      {"0.0.0.0", "localhost:7888", true},
      {"0.0.0.0", "evil.example:7888", false},
      {"::", "10.0.0.3", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_host) + " / " + std::string(c.host));
    // No extra origins are listed, so only the Host header rules are tested here.
    OriginPolicy policy(c.api_host, {});
    EXPECT_EQ(policy.host_allowed(c.host), c.allowed);
  }
}

TEST(OriginPolicyTest, Origin) {
  struct Case {
    std::string_view api_host;
    std::string_view origin;
    bool allowed;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"127.0.0.1", "http://localhost", true},
      {"127.0.0.1", "http://localhost:5173", true},
      {"127.0.0.1", "https://127.0.0.1:8443", true},
      {"127.0.0.1", "http://[::1]:3000", true},
      {"127.0.0.1", "HTTP://LOCALHOST:5173", true},
      {"127.0.0.1", "pelorin://app", true},  // listed below as the application's page
      {"127.0.0.1", "https://evil.example", false},
      {"127.0.0.1", "http://localhost.evil.example", false},
      {"127.0.0.1", "http://localhost@evil.example", false},
      {"127.0.0.1", "http://localhost/path", false},
      {"127.0.0.1", "ftp://localhost", false},
      {"127.0.0.1", "null", false},
      {"127.0.0.1", "", false},
      {"broker.lan", "http://broker.lan:8080", true},
      {"0.0.0.0", "http://0.0.0.0:7888", false},
      {"0.0.0.0", "http://192.168.1.20:7888", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_host) + " / " + std::string(c.origin));
    OriginPolicy policy(c.api_host, {"pelorin://app"});
    EXPECT_EQ(policy.origin_allowed(c.origin), c.allowed);
  }
}

// ---------------------------------------------------------------------------------------------
// Server over real HTTP

ServerOptions loopback_options(std::uint16_t port) {
  // Used for servers built directly, outside the fixture's start().
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  return options;
}

class ApiServerTest : public ::testing::Test {
 protected:
  // Several network threads, so that handler threads can be shown to differ from all of them.
  static constexpr int kNetworkThreads = 4;

  void SetUp() override {
    for (int i = 0; i < kNetworkThreads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    // Thread ids are recorded once, for comparison with the ids seen by handlers.
    for (const auto& thread : threads_) network_threads_.insert(thread.get_id());
  }

  void TearDown() override {
    if (server_) {
      // The server is stopped and destroyed while the io threads still run. Only then is the guard
      // released, the context stopped and the threads joined.
      sender_.fire();
      // The future is invalid when start() threw before assigning it.
      if (stopped_.valid()) {
        EXPECT_EQ(stopped_.wait_for(kDeadline), std::future_status::ready);
      }
      server_.reset();
    }
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t start(Router router, ServerOptions options = {}, ServerHooks hooks = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, and port() returns the one actually bound. Any host
    // or port passed in is overridden.
    options.port = 0;
    server_.emplace(io_, std::move(options), std::move(router), std::move(hooks));
    stopped_ = server_->start(sender_.signal());
    return server_->port();
  }

  // Routes for exercising the server itself.
  Router test_router() {
    Router router;
    // Runs inline and never calls record_thread, so it never adds to the set of handler threads.
    router.add(
        Method::Get, "/livez", [](const Request& request) { return health_like(request); },
        Execution::Inline);
    router.add(Method::Get, "/items/:id", [this](const Request& request) {
      record_thread();
      std::string body = "id=" + std::string(*request.param("id")) +
                         " query=" + std::string(request.query) +
                         " x-test=" + std::string(request.header("x-TEST").value_or("-"));
      return text_response(200, "text/plain", body);
    });
    router.add(Method::Post, "/items/clear", [this](const Request& request) {
      // changes_ counts the handlers that mutate, so tests can prove that a refused request
      // reached no handler.
      ++changes_;
      return text_response(200, "text/plain", "cleared body=" + std::string(request.body));
    });
    router.add(Method::Delete, "/items/:id", [this](const Request&) {
      ++changes_;
      return status_response(200);
    });
    router.add(Method::Get, "/boom",
               [](const Request&) -> Response { throw Error("the handler broke"); });
    router.add(Method::Get, "/slow", [this](const Request&) {
      // Blocks the request until the test opens the gate.
      gate_.arrive_and_wait();
      return text_response(200, "text/plain", "done");
    });
    return router;
  }

  static Response health_like(const Request&) {
    return json_text_response({std::string(kHealthBody)});
  }

  void record_thread() {
    std::lock_guard lock(mutex_);
    handler_threads_.insert(std::this_thread::get_id());
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::set<std::thread::id> network_threads_;
  ShutdownSender sender_;
  // Optional because it is built only in start(), with the port and options of each test.
  std::optional<Server> server_;
  std::future<void> stopped_;

  Gate gate_;
  std::atomic<int> changes_{0};
  std::mutex mutex_;
  std::set<std::thread::id> handler_threads_;
};

TEST_F(ApiServerTest, LivezAnswersHealthAndHeadOverOneKeptAliveConnection) {
  auto port = start(make_router({}));
  HttpClient client(port);
  for (int i = 0; i < 3; ++i) {
    auto response = client.get("/livez");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, kHealthBody);
  }
  // HEAD: same status and headers, no body; the next answer on the connection proves that
  // no body bytes followed.
  auto head = client.request("HEAD", "/livez");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kHealthBody.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(client.get("/livez").body, kHealthBody);
}

TEST_F(ApiServerTest, RouteTableAnswersKnownAndUnknownPaths) {
  RouteHandlers handlers;
  handlers.get_message = [](const Request& request) {
    return text_response(200, "text/plain", "get " + std::string(*request.param("id")));
  };
  handlers.cancel_message = [](const Request& request) {
    return text_response(200, "text/plain", "cancel " + std::string(*request.param("id")));
  };
  // Only two handlers are given; the routes whose handlers are missing are expected to answer 501.
  auto port = start(make_router(std::move(handlers)));
  const std::string id = "0b6c0f8e-4c8e-4a51-9b1d-2f7d0c8a9e11";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> allow;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "/api/messages/" + id, 200, std::nullopt, "get " + id},
      {"DELETE", "/api/messages/" + id, 200, std::nullopt, "cancel " + id},
      {"HEAD", "/api/messages/" + id, 200, std::nullopt, ""},
      {"POST", "/api/messages/" + id, 405, "GET, HEAD, DELETE", ""},
      {"GET", "/api/messages/clear", 405, "POST", ""},
      {"DELETE", "/api/messages/clear", 405, "POST", ""},
      {"PUT", "/livez", 405, "GET, HEAD", ""},
      {"GET", "/api/messages/", 404, std::nullopt, ""},
      {"GET", "/nowhere", 404, std::nullopt, ""},
      {"GET", "/livez?verbose=1", 200, std::nullopt, std::string(kHealthBody)},
      // Routes whose handlers are not given yet answer 501.
      {"GET", "/readyz", 501, std::nullopt, ""},
      {"GET", "/api/messages", 501, std::nullopt, ""},
      {"POST", "/api/messages/clear", 501, std::nullopt, ""},
      {"POST", "/api/messages/" + id + "/retry", 501, std::nullopt, ""},
      {"GET", "/api/stats", 501, std::nullopt, ""},
      {"GET", "/api/config", 501, std::nullopt, ""},
      {"GET", "/metrics", 501, std::nullopt, ""},
  };
  // clang-format on
  HttpClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = client.request(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    // Allow is expected only on 405 answers, with the methods the route supports.
    EXPECT_EQ(response.header("Allow"), c.allow);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(ApiServerTest, HandlersSeeParamsQueryHeadersAndBodyAndRunOffTheNetworkThreads) {
  auto port = start(test_router());
  HttpClient client(port);
  auto response = client.get("/items/a%20b?state=pending&limit=20", {{"X-Test", "yes"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "id=a b query=state=pending&limit=20 x-test=yes");

  auto posted = client.request("POST", "/items/clear", {}, "payload");
  EXPECT_EQ(posted.body, "cleared body=payload");

  std::lock_guard lock(mutex_);
  ASSERT_FALSE(handler_threads_.empty());
  // The lock is held because handler_threads_ is written from the handler threads; no id may
  // belong to a network thread.
  for (const auto& id : handler_threads_) EXPECT_EQ(network_threads_.count(id), 0u);
}

TEST_F(ApiServerTest, FailingHandlerAnswers500) {
  auto port = start(test_router());
  HttpClient client(port);
  auto response = client.get("/boom");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  // After the 500, the same connection still serves a request.
  EXPECT_EQ(client.get("/livez").status, 200);
}

TEST_F(ApiServerTest, TracesEachRequestOnceAndReportsItToTheHook) {
  std::mutex records_mutex;
  std::vector<std::tuple<std::string, std::string, unsigned>> records;
  ServerHooks hooks;
  hooks.on_request = [&](const RequestRecord& record) {
    EXPECT_GE(record.duration.count(), 0);
    std::lock_guard lock(records_mutex);
    // The hook may run on several threads, so records are appended under their own mutex.
    records.emplace_back(std::string(record.method), std::string(record.route), record.status);
  };
  auto port = start(test_router(), {}, std::move(hooks));

  LogCapture logs(spdlog::level::debug);
  HttpClient client(port);
  EXPECT_EQ(client.get("/items/7?x=1").status, 200);
  EXPECT_EQ(client.get("/boom").status, 500);
  EXPECT_EQ(client.get("/nowhere").status, 404);
  EXPECT_EQ(client.request("POST", "/livez").status, 405);

  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& line : logs.lines()) {
      // Only lines that also carry the full target are counted, so the other requests' log lines
      // are not counted.
      if (line.find(text) != std::string::npos && line.find("/items/7?x=1") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(count("DEBUG pelorin::api: started processing request method=GET"), 1);
  EXPECT_EQ(count("DEBUG pelorin::api: finished processing request method=GET"), 1);
  EXPECT_TRUE(logs.contains({"pelorin::api: finished processing request", "/items/7?x=1",
                             "version=HTTP/1.1", "latency_ms=", "status=200"}));
  EXPECT_TRUE(logs.contains(
      {"ERROR pelorin::api: response failed", "/boom", "classification=\"Status code: 500\""}));
  EXPECT_TRUE(logs.contains({"ERROR pelorin::api: Request handler failed: the handler broke"}));
  // A 404 is not logged as a failed response, while the 500 is.
  EXPECT_FALSE(logs.contains({"response failed", "/nowhere"}));

  std::lock_guard lock(records_mutex);
  using Record = std::tuple<std::string, std::string, unsigned>;
  EXPECT_EQ(records, (std::vector<Record>{{"GET", "/items/:id", 200},
                                          {"GET", "/boom", 500},
                                          {"GET", "", 404},
                                          {"POST", "/livez", 405}}));
}

TEST_F(ApiServerTest, ReportsConnectionsOpeningAndClosing) {
  std::atomic<std::int64_t> open{0};
  std::atomic<int> opened{0};
  ServerHooks hooks;
  hooks.on_connection = [&](std::int64_t delta) {
    open += delta;
    if (delta > 0) ++opened;
  };
  auto port = start(test_router(), {}, std::move(hooks));
  {
    HttpClient first(port);
    HttpClient second(port);
    EXPECT_EQ(first.get("/livez").status, 200);
    EXPECT_EQ(second.get("/livez").status, 200);
    // Both clients are still in scope, so both connections count as open.
    EXPECT_EQ(open.load(), 2);
  }
  // Closing happens on the server's threads after the clients go out of scope, so the count is
  // polled.
  EXPECT_TRUE(eventually([&] { return open.load() == 0; }));
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(ApiServerTest, CrossOriginPolicy) {
  ServerOptions options;
  options.allowed_origins = {"pelorin://app"};
  auto port = start(test_router(), options);
  struct Case {
    std::string method;
    std::string target;
    HttpHeaders headers;
    int status;
    std::optional<std::string> allow_origin;
    bool changes;
  };
  const std::string evil = "https://evil.example";
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "/items/1", {{"Origin", "http://localhost:5173"}}, 200, "http://localhost:5173", false},
      {"GET", "/items/1", {{"Origin", "http://127.0.0.1:7888"}}, 200, "http://127.0.0.1:7888", false},
      {"GET", "/items/1", {{"Origin", "https://[::1]"}}, 200, "https://[::1]", false},
      {"GET", "/nowhere", {{"Origin", "http://localhost"}}, 404, "http://localhost", false},
      // A foreign page may send a GET, but its browser gets nothing it may read.
      {"GET", "/items/1", {{"Origin", evil}}, 200, std::nullopt, false},
      {"HEAD", "/items/1", {{"Origin", evil}}, 200, std::nullopt, false},
      // ... and it may change nothing.
      {"POST", "/items/clear", {{"Origin", evil}}, 403, std::nullopt, false},
      {"DELETE", "/items/1", {{"Origin", "http://localhost.evil.example"}}, 403, std::nullopt, false},
      {"POST", "/items/clear", {{"Origin", "null"}}, 403, std::nullopt, false},
      {"POST", "/nowhere", {{"Origin", evil}}, 403, std::nullopt, false},
      {"POST", "/items/clear", {{"Origin", "http://localhost:1420"}}, 200, "http://localhost:1420",
       true},
      {"POST", "/items/clear", {{"Origin", "pelorin://app"}}, 200, "pelorin://app", true},
      {"DELETE", "/items/1", {}, 200, std::nullopt, true},  // no browser: curl, scripts
      // Preflight requests are answered here; no handler runs.
      {"OPTIONS",
       "/items/clear",
       {{"Origin", "http://localhost:1420"}, {"Access-Control-Request-Method", "POST"}},
       200,
       "http://localhost:1420",
       false},
      {"OPTIONS",
       "/nowhere",
       {{"Origin", "http://localhost"}, {"Access-Control-Request-Method", "GET"}},
       200,
       "http://localhost",
       false},
      {"OPTIONS",
       "/items/clear",
       {{"Origin", evil}, {"Access-Control-Request-Method", "POST"}},
       403,
       std::nullopt,
       false},
      {"OPTIONS", "/items/1", {{"Origin", "http://localhost"}}, 405, "http://localhost", false},
  };
  // clang-format on
  HttpClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " +
                 (c.headers.empty() ? std::string("no origin") : c.headers.front().second));
    // The difference in changes_ shows whether a mutating handler ran for this case.
    int before = changes_.load();
    auto response = client.request(c.method, c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(changes_.load() - before, c.changes ? 1 : 0);
    bool has_origin = !c.headers.empty();
    // Vary: Origin is expected exactly when the request carried an Origin header.
    EXPECT_EQ(response.header("Vary"),
              has_origin ? std::optional<std::string>("Origin") : std::nullopt);
    // Only the OPTIONS cases with Access-Control-Request-Method have two headers. The OPTIONS case
    // without it is not a preflight and gets 405.
    bool preflight = c.headers.size() == 2;
    if (preflight && c.status == 200) {
      EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "*");
      EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "*");
    }
    if (!preflight && c.allow_origin) {
      EXPECT_EQ(response.header("Access-Control-Expose-Headers"), "*");
    }
    // No case, allowed or refused, may grant credentials.
    EXPECT_FALSE(response.header("Access-Control-Allow-Credentials"));
  }
}

TEST_F(ApiServerTest, RefusesForeignHostHeaders) {
  auto port = start(test_router());
  struct Case {
    std::string request;
    int status;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET /livez HTTP/1.1\r\nHost: localhost:7888\r\n\r\n", 200},
      {"GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"GET /livez HTTP/1.1\r\nHost: [::1]:7888\r\n\r\n", 200},
      // DNS rebinding: a hostile name that resolves to the loopback address.
      {"GET /livez HTTP/1.1\r\nHost: rebind.evil.example:7888\r\n\r\n", 403},
      {"POST /items/clear HTTP/1.1\r\nHost: rebind.evil.example\r\nContent-Length: 0\r\n\r\n", 403},
      {"GET /livez HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 requires Host
      {"GET /livez HTTP/1.0\r\n\r\n", 200},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh connection for each case, so a refusal that closes the connection cannot affect the
    // next case.
    HttpClient client(port);
    client.send_raw(c.request);
    EXPECT_EQ(client.read_response().status, c.status);
  }
  // Zero proves that the refused POST reached no handler.
  EXPECT_EQ(changes_.load(), 0);
}

TEST_F(ApiServerTest, GracefulShutdownAnswersTheRequestInProgress) {
  LogCapture logs(spdlog::level::info);
  auto port = start(test_router());
  // The logged address carries the configured port, 0, not the port that was bound.
  EXPECT_TRUE(logs.contains({"INFO pelorin::api: REST API listening on 127.0.0.1:0"}));

  HttpClient idle(port);
  EXPECT_EQ(idle.get("/livez").status, 200);
  HttpClient busy(port);
  busy.send_raw("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The handler is now blocked at the gate, so this request is in progress when shutdown begins.
  ASSERT_TRUE(gate_.wait_arrived(1));

  sender_.fire();
  EXPECT_TRUE(idle.wait_closed());
  // An idle connection is closed and new connections are refused, while the busy request is still
  // held.
  EXPECT_TRUE(eventually([&] { return testing::connection_refused(port); }));
  // The slow handler still waits at the gate, so the server cannot have stopped.
  EXPECT_EQ(stopped_.wait_for(0s), std::future_status::timeout);

  gate_.open();
  auto response = busy.read_response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  // The request in progress still gets its full answer, marked Connection: close.
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_EQ(stopped_.wait_for(kDeadline), std::future_status::ready);
}

TEST_F(ApiServerTest, SignalBeforeStartOrDroppedSenderStopsTheServer) {
  {
    ShutdownSender early;
    // The signal fires before start(), so the server stops at once and accepts nothing.
    early.fire();
    Server server(io_, loopback_options(0), test_router());
    auto stopped = server.start(early.signal());
    EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(testing::connection_refused(server.port()));
  }
  {
    std::optional<ShutdownSender> dropped(std::in_place);
    Server server(io_, loopback_options(0), test_router());
    auto stopped = server.start(dropped->signal());
    HttpClient client(server.port());
    EXPECT_EQ(client.get("/livez").status, 200);
    // Destroying the sender without firing it also stops the server, and the open client is
    // disconnected.
    dropped.reset();
    EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST_F(ApiServerTest, PortInUseFailsToStartAndLogsNothing) {
  auto port = start(test_router());
  LogCapture logs(spdlog::level::debug);
  ShutdownSender second_sender;
  Server second(io_, loopback_options(port), test_router());
  try {
    // The failed bind surfaces as an Error carrying the system's message, and no listening line is
    // logged.
    second.start(second_sender.signal());
    FAIL() << "a second server bound the same port";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  EXPECT_FALSE(logs.contains({"REST API listening on"}));
}

TEST_F(ApiServerTest, MalformedAndOversizedRequestsAreRefused) {
  ServerOptions options;
  options.header_limit = 4096;
  options.body_limit = 1024;
  auto port = start(test_router(), options);
  struct Case {
    std::string name;
    std::string bytes;
    // The HTTP/2 preface case may get a response or just be disconnected, so only the closing is
    // checked.
    int status;  // 0: the connection may also just close
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /livez HTTP/9\r\nHost: localhost\r\n\r\n", 400},
      {"bad length", "GET /livez HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n", 400},
      {"header too large",
       "GET /livez HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       431},
      {"body too large",
       "POST /items/clear HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       413},
      {"chunked body too large",
       "POST /items/clear HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" + std::string(2048, 'c') + "\r\n0\r\n\r\n",
       413},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port);
    client.send_raw(c.bytes);
    if (c.status != 0) {
      auto response = client.read_response();
      EXPECT_EQ(response.status, c.status);
      // Each refusal closes the connection.
      EXPECT_EQ(response.header("Connection"), "close");
    }
    EXPECT_TRUE(client.wait_closed());
  }
  // Oversized or malformed requests never reach a handler, and the check below shows the server
  // still serves afterwards.
  EXPECT_EQ(changes_.load(), 0);
  HttpClient after(port);
  EXPECT_EQ(after.get("/livez").status, 200);
}

TEST_F(ApiServerTest, SilentClientsAreDisconnected) {
  ServerOptions options;
  // 200 ms applies both to a half-sent request and to an idle kept-alive connection.
  options.read_timeout = 200ms;
  auto port = start(test_router(), options);
  HttpClient partial(port);
  partial.send_raw("GET /livez HTTP/1.1\r\nHost: loc");
  HttpClient idle(port);
  EXPECT_EQ(idle.get("/livez").status, 200);
  EXPECT_TRUE(partial.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
}

TEST_F(ApiServerTest, ManyClientsAtOnce) {
  auto port = start(test_router());
  constexpr int kClients = 8;
  constexpr int kRequests = 100;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpClient client(port);
      for (int r = 0; r < kRequests; ++r) {
        // Even requests go to inline /livez and odd ones to the off-thread item handler, so both
        // paths run concurrently.
        auto target = (r % 2 == 0) ? std::string("/livez") : "/items/" + std::to_string(i);
        if (client.get(target).status == 200) ++ok;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

// With no file descriptor left, accepting fails; the server logs it, pauses, and serves the
// waiting connection once descriptors are free again.
TEST_F(ApiServerTest, AcceptErrorPausesAndRecovers) {
  auto port = start(test_router());
  LogCapture logs(spdlog::level::info);

  // Created before the limit is lowered, so the client socket exists once no descriptor is left.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Opens /dev/null until open() fails, using up every descriptor below the lowered soft limit of
  // 256. The server shares this process, so its accept() then fails.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes in the kernel backlog even though the server cannot accept it yet.
  bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  bool logged = connected && logs.wait_for({"ERROR pelorin::api: accept error:"});

  // Descriptors and the limit are restored before any ASSERT, so a failure cannot leave the
  // process without descriptors.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged);

  std::string request = "GET /livez HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Receives until the server closes, as Connection: close asks, or until the 10 s receive
  // timeout.
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  ::close(client);
  // rfind with position 0 returns 0 only when the answer starts with the 200 status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

}  // namespace
}  // namespace pelorin::api
