/*
 * Implements the updater backend. check fetches the manifest for this platform, proves through the
 * signed trusted comment that the manifest's version and target are what the publisher signed, and
 * offers the release only when it is newer. download_and_install fetches the package, verifies its
 * bytes and comment, and replaces the executable. Settings are validated once in the constructor
 * and only read afterwards.
 */
#include "updates/signed_updater.h"

#include "app_context.h"
#include "common/error.h"
#include "updates/executable_installer.h"
#include "updates/https_fetch.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/signed_release.h"
#include "updates/version.h"

namespace pelorin::desktop {
namespace {

// Response caps: 1 MiB for the manifest and 1 GiB for the package.
constexpr std::uint64_t kManifestLimit = 1 << 20;
constexpr std::uint64_t kPackageLimit = 1ull << 30;

// Joins the two names with an underscore, e.g. linux_x86_64, the form signed in the comment; the
// manifest is looked up with a hyphen instead.
std::string our_target() {
  return update_target() + "_" + update_arch();
}

}  // namespace

// Any build not for Apple reports linux.
std::string update_target() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Any processor other than aarch64 reports x86_64.
std::string update_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The last two fields stay empty, meaning the system's trust anchors and our own executable.
UpdateSettings context_update_settings() {
  return {std::string(context::update_endpoint()),
          std::string(context::update_public_key()),
          std::string(context::version()),
          {},
          {}};
}

SignedUpdater::SignedUpdater(UpdateSettings settings) : settings_(std::move(settings)) {
  if (settings_.endpoint.rfind("https://", 0) != 0)
    throw Error("The update endpoint is not an https address: " + settings_.endpoint);
  // Only the length and the untrusted-comment prefix of the decoded text are checked here; the
  // key's inner layout is checked when a signature is verified, and base64_decode throws for
  // malformed text.
  if (settings_.public_key.size() != 152)
    throw Error("The update public key must be 152 characters");
  const std::string decoded = base64_decode(settings_.public_key);
  if (decoded.rfind("untrusted comment:", 0) != 0)
    throw Error("The update public key is not a minisign public key");
}

std::optional<UpdateOffer> SignedUpdater::check() {
  const auto url = expand_endpoint(settings_.endpoint, update_target(), update_arch());
  const auto body = https_get(url, {settings_.ca_file, kManifestLimit});
  const auto manifest = parse_manifest(body, update_target() + "-" + update_arch());
  // The manifest is not signed: what it says of the release must be what the publisher signed,
  // or an older build or another platform's file could be passed off as this update.
  check_signed_release(
      parse_signed_release(verified_trusted_comment(settings_.public_key, manifest.signature)),
      manifest.version, our_target());
  // The signature is checked before the version comparison, so a manifest with a bad signature is
  // an error even when it offers nothing newer.
  if (!is_newer_version(manifest.version, settings_.current_version)) return std::nullopt;
  return UpdateOffer{settings_.current_version, manifest.version, manifest.url, manifest.signature};
}

void SignedUpdater::download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                         const std::function<void()>& on_finished) {
  const auto package = https_get(offer.package_url, {settings_.ca_file, kPackageLimit}, on_chunk);
  // on_finished runs after the download but before verification, so it fires even when the package
  // is then rejected.
  if (on_finished) on_finished();
  // Only the exact bytes received are checked and then written; nothing unverified lands.
  const auto comment = verify_minisign(settings_.public_key, offer.signature, package);
  check_signed_release(parse_signed_release(comment), offer.version, our_target());
  // The offer's version, now tied to the package's signed comment, must still rank above the
  // running version; a signed older package fails here.
  if (!is_newer_version(offer.version, settings_.current_version)) {
    throw Error("Version " + offer.version + " is not newer than the running " +
                settings_.current_version);
  }
  // An empty install_target means the running executable is replaced.
  replace_executable(settings_.install_target.empty()
                         ? own_executable()
                         : std::filesystem::path(settings_.install_target),
                     package);
}

}  // namespace pelorin::desktop
