// pelorin: the broker engine as a program of its own (headless servers, the background service).
//
//   pelorin                  per-user configuration, as the desktop application hosts it
//   pelorin --config FILE    the configuration in FILE (its redb.data_dir is honoured; when it
//                            sets none, the queue lives in the per-user data folder's "queue")
//
// Runs until SIGINT or SIGTERM, then stops gracefully and exits 0; a failed start prints the
// reason on standard error and exits 1.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "service/embedded_service.h"

namespace {

constexpr const char* kUsage =
    "Usage: pelorin [--config FILE] [--log-level LEVEL]\n"
    "\n"
    "HL7 v2 message broker: receives messages over MLLP and from an inbox folder, stores them\n"
    "in a durable queue and delivers them to webhooks. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --config FILE       read the configuration from FILE instead of the per-user config.yaml\n"
    "                      (written with defaults on first start)\n"
    "  --log-level LEVEL   trace, debug, info (default), warn or error\n"
    "  --help              show this text\n"
    "  --version           show the version\n";

struct Options {
  std::optional<std::string> config_file;
  spdlog::level::level_enum log_level = spdlog::level::info;
};

// Each MLLP and REST connection holds a descriptor; the usual soft limit of 1024 would refuse
// connections long before the listener's own cap of a few thousand.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Set by the command line when the program has nothing more to do than exit with it.
struct Parsed {
  Options options;
  std::optional<int> exit_status;
};

int usage_error(const std::string& message) {
  std::cerr << "pelorin: " << message << "\n\n" << kUsage;
  return 2;
}

Parsed parse_options(int argc, char** argv) {
  Parsed parsed;
  auto& options = parsed.options;
  for (int i = 1; i < argc && !parsed.exit_status; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        parsed.exit_status = usage_error(std::string(arg) + " needs a value");
        return std::nullopt;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      parsed.exit_status = 0;
    } else if (arg == "--version" || arg == "-V") {
      std::cout << "pelorin " PELORIN_VERSION "\n";
      parsed.exit_status = 0;
    } else if (arg == "--config") {
      if (auto file = value()) options.config_file = *file;
    } else if (arg == "--log-level") {
      auto level = value();
      if (!level) break;
      auto parsed_level = spdlog::level::from_str(*level == "warn" ? "warning" : *level);
      if (parsed_level == spdlog::level::off && *level != "off") {
        parsed.exit_status = usage_error("unknown log level " + *level);
      }
      options.log_level = parsed_level;
    } else {
      parsed.exit_status = usage_error("unknown argument " + std::string(arg));
    }
  }
  return parsed;
}

// A failure of the running engine, handed from an engine thread to the main thread (which is
// woken by SIGUSR1).
class EngineFailure {
 public:
  explicit EngineFailure(pthread_t main_thread) : main_thread_(main_thread) {}
  void report(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      text_ = text;
    }
    pthread_kill(main_thread_, SIGUSR1);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  pthread_t main_thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// A configuration file of the operator's own. Without a redb.data_dir of its own, the queue
// goes where the per-user host keeps it, never into the temporary folder, which many systems
// empty at boot: acknowledged messages would vanish with it.
pelorin::config::Config load_file_config(const std::string& file) {
  auto config = pelorin::service::load_engine_config(file, std::nullopt);
  if (!config.redb.data_dir) {
    auto dirs = pelorin::service::find_user_dirs();
    if (!dirs) {
      throw pelorin::Error(
          "Could not determine project directories for the queue; set "
          "redb.data_dir in " +
          file);
    }
    config.redb.data_dir = dirs->queue_dir();
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  auto [options, exit_status] = parse_options(argc, argv);
  if (exit_status) return *exit_status;
  pelorin::log::set_level(options.log_level);
  raise_open_file_limit();

  // Every thread started from here on inherits the blocked signals; only the main thread
  // takes them, by waiting for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t wake_signals = stop_signals;
  sigaddset(&wake_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wake_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  EngineFailure failure(pthread_self());
  std::optional<pelorin::service::EmbeddedPelorinService> host;
  try {
    if (options.config_file) {
      host.emplace(load_file_config(*options.config_file));
    } else {
      host.emplace(pelorin::service::EmbeddedPelorinService::create());
    }
    host->on_failure([&failure](const std::string& text) { failure.report(text); });
    host->start();
  } catch (const std::exception& e) {
    std::cerr << "❌ " << pelorin::log::escape_control_characters(e.what()) << "\n";
    return 1;
  }

  int status = 0;
  for (;;) {
    int received = 0;
    if (sigwait(&wake_signals, &received) != 0) continue;
    if (received == SIGUSR1) {
      // A service of the running engine ended on its own: stop the rest and say why, so that
      // a supervisor sees the failure and can start the broker again.
      auto text = failure.text();
      if (!text) continue;
      std::cerr << "❌ " << pelorin::log::escape_control_characters(*text) << "\n";
      status = 1;
      break;
    }
    pelorin::log::get("pelorin")->info("Received {}, shutting down",
                                       received == SIGINT ? "SIGINT" : "SIGTERM");
    break;
  }
  while (!host->stop()) {
    // Still stopping (a delivery or a connection in progress). A second signal leaves at once.
    const timespec now{0, 0};
    int again = sigtimedwait(&stop_signals, nullptr, &now);
    if (again == SIGINT || again == SIGTERM) {
      std::cerr << "pelorin: leaving before the engine has stopped\n";
      std::fflush(nullptr);
      std::_Exit(status == 0 ? 1 : status);
    }
  }
  return status;
}
