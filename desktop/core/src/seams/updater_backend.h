#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelorin::desktop {

// A newer release than the running one, as the release manifest announced it.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::string package_url;
  std::string signature;  // as the manifest gives it; checked against the build's public key
};

// Signed application updates. Built from the context's endpoint, public key and version;
// building one may throw (the update check then ends silently).
class UpdaterBackend {
 public:
  // Called once per received chunk, in order, from the downloading thread: the chunk's length
  // and the announced total length when the server sent one.
  using ChunkCallback =
      std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

  virtual ~UpdaterBackend() = default;
  // Fetches the manifest; nullopt when its version is not newer. Throws pelorin::Error.
  virtual std::optional<UpdateOffer> check() = 0;
  // Downloads the package (on_chunk per chunk, on_finished once all is received), verifies its
  // signature over the exact bytes and installs it. Throws pelorin::Error; nothing is installed
  // then. The restart that follows is the caller's (through the shutdown coordinator).
  virtual void download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                    const std::function<void()>& on_finished) = 0;
};

}  // namespace pelorin::desktop
