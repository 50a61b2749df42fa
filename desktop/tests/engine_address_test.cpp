// Where the engine's REST API is reached: the probe of the background service and the page.
#include "engine_address/engine_address.h"

#include <gtest/gtest.h>

#include "config/sections.h"
#include "support/temp_folder.h"

namespace pelorin::desktop {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

TEST(EngineAddress, WildcardsAreReachedOnLoopback) {
  struct Case {
    const char* host;
    unsigned port;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1", 7888, "http://127.0.0.1:7888"},
      {"0.0.0.0", 8080, "http://127.0.0.1:8080"},
      {"", 8080, "http://127.0.0.1:8080"},
      {"::", 7888, "http://[::1]:7888"},
      {"::1", 8000, "http://[::1]:8000"},
      {"[::1]", 8000, "http://[::1]:8000"},
      {"localhost", 7888, "http://localhost:7888"},
      {"192.168.1.5", 7888, "http://192.168.1.5:7888"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_url(c.host, c.port), c.url) << c.host;
  const config::ApiConfig engine_default;
  EXPECT_EQ(api_url(engine_default.host, engine_default.port), kDefaultApiUrl);
}

// A name is answered as the loopback literal its listener holds, so a client cannot be led to
// the other loopback address; other addresses keep the configured host, the one the REST API's
// Host check accepts besides the loopback literals.
TEST(EngineAddress, ANameIsTheLoopbackLiteralItsListenerHolds) {
  struct Case {
    const char* host;
    const char* address;
    const char* url;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", "http://127.0.0.1:7888"},
      {"localhost", "::1", "http://[::1]:7888"},
      {"broker.lan", "192.168.1.5", "http://broker.lan:7888"},
      {"myhost", "127.0.1.1", "http://myhost:7888"},
      {"0.0.0.0", "0.0.0.0", "http://127.0.0.1:7888"},
      {"::", "::", "http://[::1]:7888"},
      {"[::1]", "::1", "http://[::1]:7888"},
      {"127.0.0.1", "", "http://127.0.0.1:7888"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_url(listening_host(c.host, c.address), 7888), c.url)
        << c.host << " " << c.address;
  }
}

TEST(EngineAddress, TheUsersConfigurationSaysWhereTheServiceListens) {
  TempFolder home;
  ScopedEnv home_var("HOME", home.path().string());
  ScopedEnv config_var("XDG_CONFIG_HOME", (home.path() / "config").string());
  const auto file = home.path() / "config/pelorin/config.yaml";
  const std::string required =
      "tcp:\n  port: 7700\nsinks:\n  - type: webhook\n    url: http://127.0.0.1:9/h\n";
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file
    std::string url;
  };
  const Case cases[] = {
      {"no file", "", std::string(kDefaultApiUrl)},
      {"no api section", required, std::string(kDefaultApiUrl)},
      {"another port", required + "api:\n  port: 17999\n", "http://127.0.0.1:17999"},
      {"all interfaces", required + "api:\n  host: 0.0.0.0\n  port: 18000\n",
       "http://127.0.0.1:18000"},
      {"unreadable", "api: [\n", std::string(kDefaultApiUrl)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (!c.yaml.empty()) write_file(file, c.yaml);
    EXPECT_EQ(configured_api_url(), c.url);
  }
  // A host name is answered as the loopback address it resolves to.
  write_file(file, required + "api:\n  host: localhost\n  port: 18001\n");
  const auto url = configured_api_url();
  EXPECT_TRUE(url == "http://127.0.0.1:18001" || url == "http://[::1]:18001") << url;
}

}  // namespace
}  // namespace pelorin::desktop
