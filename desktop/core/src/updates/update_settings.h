#pragma once
// Where updates come from and how they are checked.
#include <string>

namespace pelorin::desktop {

struct UpdateSettings {
  std::string endpoint;         // https address with {{target}} and {{arch}}
  std::string public_key;       // base64 of the minisign public-key file (152 characters)
  std::string current_version;  // the running application's version
  std::string ca_file;          // extra trust anchor; empty: the system's
  std::string install_target;   // the executable to replace; empty: our own
};

// This build's endpoint, key and version from the application context.
UpdateSettings context_update_settings();

// The operating system and processor names that replace {{target}} and {{arch}}.
std::string update_target();
std::string update_arch();

}  // namespace pelorin::desktop
