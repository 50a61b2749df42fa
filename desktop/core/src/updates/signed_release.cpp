/*
 * Reads the version and target fields from a verified trusted comment and compares them with what
 * the manifest and this build expect. parse_signed_release splits on tabs and fills each field at
 * most once, and check_signed_release then requires exact string equality.
 */
#include "updates/signed_release.h"

#include <optional>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

// Fills an unset slot; a second field with the same key throws, so a comment with two version:
// fields is rejected rather than one of them winning.
void take(std::optional<std::string>& slot, std::string_view key, std::string_view value) {
  if (slot) {
    throw Error("The update signature's trusted comment names its " + std::string(key) + " twice");
  }
  slot = std::string(value);
}

}  // namespace

SignedRelease parse_signed_release(std::string_view trusted_comment) {
  std::optional<std::string> version, target;
  std::size_t start = 0;
  // A trailing tab yields a final empty field, which matches no prefix and is ignored.
  while (start <= trusted_comment.size()) {
    const auto end = trusted_comment.find('\t', start);
    const auto field = trusted_comment.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The prefixes are 8 and 7 characters long, so "version:0.2.0" stores "0.2.0". Matching is
    // case-sensitive, and fields with neither prefix are skipped.
    if (field.starts_with("version:")) take(version, "version", field.substr(8));
    if (field.starts_with("target:")) take(target, "target", field.substr(7));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A present but empty value, such as a bare "version:", also fails here.
  if (!version || version->empty())
    throw Error("The update signature's trusted comment has no version");
  if (!target || target->empty())
    throw Error("The update signature's trusted comment has no target");
  return {*version, *target};
}

void check_signed_release(const SignedRelease& release, std::string_view manifest_version,
                          std::string_view target) {
  if (release.version != manifest_version) {
    throw Error("The release manifest offers version " + std::string(manifest_version) +
                ", but the package is signed as version " + release.version);
  }
  if (release.target != target) {
    throw Error("The package is signed for " + release.target + ", not for " + std::string(target));
  }
}

}  // namespace pelorin::desktop
