// pelorin: the broker engine as a program of its own (headless servers, the background service).
//
//   pelorin                  per-user configuration, as the desktop application hosts it
//   pelorin --config FILE    the configuration in FILE (its redb.data_dir is honoured)
//
// Runs until SIGINT or SIGTERM, then stops gracefully and exits 0; a failed start prints the
// reason on standard error and exits 1.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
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

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  // Engine threads may still be winding down; leave without running static destructors
  // under them.
  std::_Exit(status);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "pelorin: " << message << "\n\n" << kUsage;
  finish(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      finish(0);
    } else if (arg == "--version" || arg == "-V") {
      std::cout << "pelorin " PELORIN_VERSION "\n";
      finish(0);
    } else if (arg == "--config") {
      options.config_file = value();
    } else if (arg == "--log-level") {
      auto level = value();
      auto parsed = spdlog::level::from_str(level == "warn" ? "warning" : level);
      if (parsed == spdlog::level::off && level != "off") usage_error("unknown log level " + level);
      options.log_level = parsed;
    } else {
      usage_error("unknown argument " + std::string(arg));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  pelorin::log::set_level(options.log_level);
  raise_open_file_limit();

  // Every thread started from here on inherits the blocked signals; only the wait below
  // receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<pelorin::service::EmbeddedPelorinService> host;
  try {
    if (options.config_file) {
      host.emplace(pelorin::service::load_engine_config(*options.config_file, std::nullopt));
    } else {
      host.emplace(pelorin::service::EmbeddedPelorinService::create());
    }
    host->start();
  } catch (const std::exception& e) {
    std::cerr << "❌ " << e.what() << "\n";
    finish(1);
  }

  auto done = host->engine_done();
  const timespec poll{0, 200'000'000};
  while (true) {
    int received = sigtimedwait(&stop_signals, nullptr, &poll);
    if (received == SIGINT || received == SIGTERM) {
      pelorin::log::get("pelorin")->info("Received {}, shutting down",
                                         received == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The engine ended on its own: its start failed after the pre-flight checks.
      try {
        done.get();
      } catch (const std::exception& e) {
        std::cerr << "❌ " << e.what() << "\n";
      }
      finish(1);
    }
  }
  host->stop();
  finish(0);
}
