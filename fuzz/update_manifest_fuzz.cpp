// Any answer of the release server read as a manifest gives a Manifest with a version, a url and
// a signature, or fails with pelorin::Error; never another exception, a crash or a hang. The
// version it offers compares with the running one or fails with pelorin::Error, and the
// comparison is a strict order: a version is never newer than itself, and of two versions at
// most one is newer than the other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "updates/manifest.h"
#include "updates/version.h"

namespace {

using pelorin::desktop::Manifest;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_manifest_fuzz: %s\n", what);
    std::abort();
  }
}

// True when `version` reads as a version; checks the order against `other` when both read.
bool check_order(const std::string& version, std::string_view other) {
  bool newer = false;
  try {
    newer = pelorin::desktop::is_newer_version(version, other);
  } catch (const pelorin::Error&) {
    return false;
  }
  check(!pelorin::desktop::is_newer_version(version, version), "a version is newer than itself");
  if (newer) check(!pelorin::desktop::is_newer_version(other, version), "both versions are newer");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  try {
    manifest = pelorin::desktop::parse_manifest(text, "linux-x86_64");
  } catch (const pelorin::Error&) {
    return 0;
  }
  check(!manifest.version.empty() && !manifest.url.empty() && !manifest.signature.empty(),
        "a manifest was read with an empty member");
  for (const std::string_view running : {"0.1.1", "1.0.0-rc.1", "v2.0.0+build.5"})
    check_order(manifest.version, running);
  return 0;
}
