// Any text read as the IPC JSON form gives a Config or a pelorin::Error (or nlohmann's parse
// error for text that is not JSON at all), never a crash or a hang. A Config that reads writes
// back to JSON and to the YAML file form and reads back equal from either.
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
    std::fprintf(stderr, "config_json_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Not JSON at all is the caller's parse error, not the reader's concern.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  Config config;
  try {
    config = pelorin::config::from_json(value);
  } catch (const pelorin::Error&) {
    return 0;
  }
  try {
    Config::validate(config);
  } catch (const pelorin::Error&) {
  }

  const std::string ipc = pelorin::config::to_ipc_json(config).dump();
  check(pelorin::config::from_json(nlohmann::json::parse(ipc)) == config,
        "IPC JSON round trip changed the Config");
  const std::string rest = pelorin::config::to_rest_json_text(config);
  check(nlohmann::json::accept(rest), "REST form is not JSON");
  const std::string yaml = pelorin::config::to_yaml(config);
  check(pelorin::config::from_yaml(yaml) == config, "YAML round trip changed the Config");
  return 0;
}
