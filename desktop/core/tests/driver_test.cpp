// Drives the pelorin-shell executable as the end-to-end tests do: JSON lines in, console
// lines, answers and events out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "support/engine_home.h"
#include "support/http_client.h"

namespace pelorin::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the shell binary as a child process with its standard input and output on pipes, sends JSON
// request lines and reads its output line by line. The child is reaped in wait_exit or killed on
// destruction.
class ShellProcess {
 public:
  explicit ShellProcess(const testing::EngineHome& home) {
    // Both pipes are close-on-exec, so the shell inherits only the ends that dup2 installs as
    // descriptors 0 and 1; dup2 leaves those open across exec.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The environment points HOME and the XDG config and data directories into the test's
    // EngineHome; HOME is two levels above the config directory.
    auto root = home.dirs().config_dir.parent_path().parent_path();
    std::string config_home = "XDG_CONFIG_HOME=" + home.dirs().config_dir.parent_path().string();
    std::string data_home = "XDG_DATA_HOME=" + home.dirs().data_dir.parent_path().string();
    std::string home_var = "HOME=" + root.string();
    pid_ = ::fork();
    // In the child, stdin comes from the request pipe, stdout goes to the reply pipe and stderr is
    // discarded; 127 is the exit status if execve fails.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      char* argv[] = {const_cast<char*>(PELORIN_SHELL), nullptr};
      // envp replaces the whole environment, so no other variables reach the shell.
      char* envp[] = {config_home.data(), data_home.data(), home_var.data(), nullptr};
      ::execve(PELORIN_SHELL, argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of stdin and the read end of stdout. Closing the other
    // ends lets the shell see end of input when to_ closes, and lets the reader see EOF when the
    // shell exits.
    to_ = in[1];
    from_ = out[0];
  }
  // A child that wait_exit has not reaped is killed and reaped here, so no process outlives the
  // test.
  ~ShellProcess() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const json& request) {
    auto line = request.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Closing stdin asks the shell to exit, as EndOfInputQuits relies on; setting to_ to -1 keeps
  // the destructor from closing it again.
  void close_input() {
    ::close(to_);
    to_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }

  // The next line that satisfies `match`, reading for at most 20 s; empty when none came.
  template <class Match>
  std::string line_where(Match match) {
    // Every line read is consumed whether or not it matches, and kept in lines_. A later call
    // cannot find a line that an earlier call skipped, so tests must wait for lines in the order
    // the shell prints them.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto end = buffer_.find('\n');
      while (end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(line);
        if (match(line)) return line;
        end = buffer_.find('\n');
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A timeout, a poll error or EOF all return an empty string, which the tests treat as no
      // line.
      if (left <= 0ms) return {};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string line(const std::string& text) {
    return line_where([&](const std::string& l) { return l == text; });
  }
  // Matches any line starting with { whose id equals the request id, consuming events and other
  // lines on the way; returns a null json when none came.
  json answer(int id) {
    auto found = line_where([&](const std::string& l) {
      return l.starts_with("{") && json::parse(l).value("id", json()) == id;
    });
    return found.empty() ? json() : json::parse(found);
  }
  // Polls up to 400 times at 50 ms, about 20 s. The status is the exit code, or 128 plus the
  // signal number, and stays empty while the shell still runs.
  std::optional<int> wait_exit() {
    for (int i = 0; i < 400 && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// The embedded engine must answer requests, deny a command outside the ACL and serve /livez on its
// API port. On SIGTERM it must log the shutdown, exit 0 and stop listening.
TEST(Driver, CommandsThenSigtermStopsTheEngineAndExitsZero) {
  testing::EngineHome home;
  ShellProcess shell(home);
  // The start-up lines are awaited first because line() discards everything before a match.
  ASSERT_FALSE(shell.line("🚀 Starting Pelorin in embedded mode").empty());
  ASSERT_FALSE(shell.line(R"({"event":"service:ready","payload":"Embedded Pelorin service is ready!"})").empty());

  shell.send({{"id", 1}, {"cmd", "get_service_mode"}});
  EXPECT_EQ(shell.answer(1)["ok"], "embedded");
  shell.send({{"id", 2}, {"cmd", "plugin:process|exit"}});
  EXPECT_EQ(shell.answer(2)["error"], "Command plugin:process|exit not allowed by ACL");
  shell.send({{"id", 3}, {"cmd", "get_runtime_config"}});
  EXPECT_EQ(shell.answer(3)["ok"]["pelorin_api_url"],
            "http://127.0.0.1:" + std::to_string(home.api_port()));
  shell.send({{"id", 4}, {"cmd", "reset_pelorin_database"}});
  EXPECT_EQ(shell.answer(4), json({{"id", 4}, {"ok", nullptr}}));
  // The menu state arrives as a line starting with the app_menu key rather than as an answer with
  // an id.
  shell.send({{"menus", true}});
  auto menus = json::parse(shell.line_where([](const std::string& l) { return l.starts_with("{\"app_menu\""); }));
  EXPECT_EQ(menus["tray"]["tooltip"], "Pelorin - embedded mode");

  pelorin::testing::HttpClient api(home.api_port());
  EXPECT_EQ(api.get("/livez").status, 200);

  shell.signal(SIGTERM);
  EXPECT_FALSE(shell.line("Received terminate signal").empty());
  EXPECT_FALSE(shell.line("Graceful shutdown initiated: system signal").empty());
  EXPECT_EQ(shell.wait_exit(), 0);
  // After exit the API port refuses connections, so the engine stopped along with the shell.
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

// Closing stdin alone must end the shell with status 0 and stop the engine.
TEST(Driver, EndOfInputQuits) {
  testing::EngineHome home;
  ShellProcess shell(home);
  ASSERT_FALSE(shell.line_where([](const std::string& l) { return l.find("service:ready") != std::string::npos; }).empty());
  shell.close_input();
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_TRUE(pelorin::testing::connection_refused(home.api_port()));
}

TEST(Driver, FailedStartShowsTheDialogAndSavingStillWorks) {
  testing::EngineHome home;
  // The engine's TCP port is bound and listened on first, on loopback, so the embedded start fails
  // with port-in-use.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(home.tcp_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ShellProcess shell(home);
  auto dialog_line = shell.line_where([](const std::string& l) { return l.starts_with("{\"dialog\""); });
  ASSERT_FALSE(dialog_line.empty());
  auto dialog = json::parse(dialog_line)["dialog"];
  EXPECT_EQ(dialog["title"], "Pelorin Service Error");
  EXPECT_EQ(dialog["kind"], "error");
  EXPECT_TRUE(dialog["message"].get<std::string>().starts_with(
      "Failed to start embedded service: TCP port 127.0.0.1:" + std::to_string(home.tcp_port()) +
      " is already in use."));

  // With the engine down, reading the configuration fails, but saving it still succeeds.
  shell.send({{"id", 1}, {"cmd", "get_pelorin_configuration"}});
  EXPECT_EQ(shell.answer(1)["error"], "Embedded service not available");
  json config = {{"tcp", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 7701}}},
                 {"sinks", json::array({{{"type", "webhook"}, {"url", "http://127.0.0.1:9/x"}}})}};
  shell.send({{"id", 2}, {"cmd", "save_pelorin_configuration"}, {"args", {{"config", config}}}});
  EXPECT_EQ(shell.answer(2), json({{"id", 2}, {"ok", nullptr}}));
  // The saved file must be readable and writable by its owner only, and no .tmp file may remain
  // next to it.
  struct stat st {};
  ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.config_file().string() + ".tmp"));
  ::close(holder);
  // The port is released before quitting, and the shell must still exit with status 0.
  shell.close_input();
  EXPECT_EQ(shell.wait_exit(), 0);
}

}  // namespace
}  // namespace pelorin::desktop
