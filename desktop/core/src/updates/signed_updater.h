#pragma once
// Signed updates: a manifest over HTTPS, the package checked with minisign, then put in place
// of our own executable.
#include "seams/updater_backend.h"
#include "updates/update_settings.h"

namespace pelorin::desktop {

class SignedUpdater final : public UpdaterBackend {
 public:
  // Throws pelorin::Error for an endpoint that is not https or a malformed public key.
  explicit SignedUpdater(UpdateSettings settings);

  std::optional<UpdateOffer> check() override;
  void download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                            const std::function<void()>& on_finished) override;

 private:
  UpdateSettings settings_;
};

}  // namespace pelorin::desktop
