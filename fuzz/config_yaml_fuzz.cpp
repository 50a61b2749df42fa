// Any text read as the configuration file gives a Config or a pelorin::Error, never a crash or
// a hang. A Config that reads writes back to YAML (and to the IPC JSON form) and reads back
// equal from either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "config/json_form.h"
#include "config/yaml_form.h"

namespace {

using pelorin::config::Config;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_yaml_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config;
  try {
    config = pelorin::config::from_yaml(text);
  } catch (const pelorin::Error&) {
    return 0;
  }
  try {
    Config::validate(config);
  } catch (const pelorin::Error&) {
    // Reading does not validate; either outcome is fine, as long as it is an Error.
  }

  // Written with the writers' own escaping; nothing the reader accepted may fail to write.
  const std::string yaml = pelorin::config::to_yaml(config);
  check(pelorin::config::from_yaml(yaml) == config, "YAML round trip changed the Config");
  const std::string ipc = pelorin::config::to_ipc_json(config).dump();
  check(pelorin::config::from_json(nlohmann::json::parse(ipc)) == config,
        "IPC JSON round trip changed the Config");
  (void)pelorin::config::to_rest_json_text(config);
  return 0;
}
