#pragma once
// What the publisher signs about a release, besides the package's bytes: its version and the
// platform it is for, in the trusted comment of the package's minisign signature. The manifest
// that points at the package is not signed, so only these say which release it really is.
//
// The trusted comment is a list of fields separated by tab characters, each "key:value"; among
// them exactly one "version:" (the release's semantic version, as the manifest writes it) and
// exactly one "target:" ("{{target}}_{{arch}}", as in the update endpoint, e.g. linux_x86_64).
// Other fields, such as minisign's own "timestamp:" and "file:", are allowed and ignored:
//
//   timestamp:1735689600<TAB>file:pelorin-desktop<TAB>version:0.2.0<TAB>target:linux_x86_64
#include <string>
#include <string_view>

namespace pelorin::desktop {

struct SignedRelease {
  std::string version;
  std::string target;
};

// Throws pelorin::Error when the comment lacks either field or repeats one.
SignedRelease parse_signed_release(std::string_view trusted_comment);

// Throws pelorin::Error unless the signed version is the manifest's and the signed target is
// ours.
void check_signed_release(const SignedRelease& release, std::string_view manifest_version,
                          std::string_view target);

}  // namespace pelorin::desktop
