/*
 * Builds a throwaway engine home: config and data folders under a temporary directory, two
 * different free ports, and a config.yaml written at construction so a start finds it at once.
 * environment() and AsUserHome expose that home as HOME and the XDG variables, while
 * WithoutUserHome points the same variables below a plain file so the folders cannot be created.
 */
#include "support/engine_home.h"

#include <fstream>

#include "service/embedded_service.h"
#include "support/child_process.h"

namespace pelorin::desktop::testing {

// The two free_tcp_port calls can return the same port, so the API port is drawn again until it
// differs; equal ports would make the two listeners collide.
EngineHome::EngineHome()
    : dirs_{temp_ / "config" / "pelorin", temp_ / "data" / "pelorin"},
      tcp_port_(pelorin::testing::free_tcp_port()),
      api_port_(pelorin::testing::free_tcp_port()) {
  while (api_port_ == tcp_port_) api_port_ = pelorin::testing::free_tcp_port();
  // The config folder is created before write_config, because the stream only writes the file, not
  // its folders.
  std::filesystem::create_directories(dirs_.config_dir);
  write_config(config_yaml());
}

std::map<std::string, std::string> EngineHome::environment() const {
  // The XDG values are the parents of the pelorin folders, for example temp/config, so a program
  // that adds its own folder name under them reaches dirs_.
  return {{"HOME", temp_.path().string()},
          {"XDG_CONFIG_HOME", dirs_.config_dir.parent_path().string()},
          {"XDG_DATA_HOME", dirs_.data_dir.parent_path().string()}};
}

std::string EngineHome::config_yaml() const {
  return "tcp:\n  enabled: true\n  host: 127.0.0.1\n  port: " + std::to_string(tcp_port_) +
         "\nwatcher:\n  enabled: false\n"
         "sinks:\n  - type: webhook\n    url: http://127.0.0.1:9/hl7\n    timeout: 1\n"
         "workers:\n  count: 1\n  max_attempts: 1000\n"
         "api:\n  enabled: true\n  host: 127.0.0.1\n  port: " +
         std::to_string(api_port_) + "\n";
}

void EngineHome::write_config(const std::string& yaml) const {
  // Binary mode writes the text byte for byte, and trunc replaces any earlier config completely.
  std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << yaml;
}

std::unique_ptr<service::EmbeddedPelorinService> EngineHome::host() const {
  // The host goes through create() with these folders, the same way the application builds it.
  return std::make_unique<service::EmbeddedPelorinService>(
      service::EmbeddedPelorinService::create(dirs_));
}

AsUserHome::AsUserHome(const EngineHome& home)
    : home_("HOME", home.environment().at("HOME")),
      config_("XDG_CONFIG_HOME", home.environment().at("XDG_CONFIG_HOME")),
      data_("XDG_DATA_HOME", home.environment().at("XDG_DATA_HOME")) {}

WithoutUserHome::WithoutUserHome()
    : home_("HOME", (folder_.path() / "file" / "home").string()),
      config_("XDG_CONFIG_HOME", (folder_.path() / "file" / "config").string()),
      data_("XDG_DATA_HOME", (folder_.path() / "file" / "data").string()) {
  // The plain file "file" sits where the three folders' parent would have to be, so creating any
  // of them fails.
  write_file(folder_.path() / "file", "not a folder");
}

std::string sample_hl7() {
  return "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG0001|P|2.5\r"
         "PID|1||12345^^^HOSP^MR||DOE^JOHN||19800101|M\r";
}

}  // namespace pelorin::desktop::testing
