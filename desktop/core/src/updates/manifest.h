#pragma once
// The release manifest: { "version", "url", "signature" [, "notes", "pub_date"] }, or the url and
// signature per platform under "platforms" keyed "<target>-<arch>".
#include <string>
#include <string_view>

namespace pelorin::desktop {

struct Manifest {
  std::string version;
  std::string url;
  std::string signature;
};

// Throws pelorin::Error naming what is missing or malformed.
Manifest parse_manifest(std::string_view json_text, std::string_view platform_key);

// The endpoint with {{target}} and {{arch}} replaced.
std::string expand_endpoint(std::string endpoint, std::string_view target, std::string_view arch);

}  // namespace pelorin::desktop
