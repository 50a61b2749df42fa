/*
 * Returns the build-time constants; the version and public key are compile definitions used as
 * literals.
 */
#include "app_context.h"

namespace pelorin::desktop::context {

std::string_view version() {
  return PELORIN_APP_VERSION;
}

const WindowSettings& main_window() {
  // One static object, so every call returns the same reference.
  static constexpr WindowSettings settings{"main", "Pelorin", 1200, 800, 1000, 700, true};
  return settings;
}

std::string_view update_endpoint() {
  return "https://" PELORIN_UPDATE_HOST "/pelorinapp/desktop/{{target}}_{{arch}}/latest.json";
}

std::string_view update_public_key() {
  return PELORIN_UPDATE_PUBKEY;
}

}  // namespace pelorin::desktop::context
