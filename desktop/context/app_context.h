#pragma once

#include <string_view>

namespace pelorin::desktop::context {

// The application's constant data, fixed at build time. Nothing here is read from disk, the
// environment or the command line.
inline constexpr std::string_view product_name = "Pelorin";
// Also the label of the background service.
inline constexpr std::string_view identifier = "com.vantyr.pelorin";
std::string_view version();  // "0.1.1", the project's version

struct WindowSettings {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool centered;
};
// The single window.
const WindowSettings& main_window();

// Signed updates: the release manifest's address, with {{target}} and {{arch}} still in it,
// and the publisher's public key (base64 of the two-line minisign public key, 152 characters).
// Both are build settings (PELORIN_UPDATE_HOST, PELORIN_UPDATE_PUBKEY).
std::string_view update_endpoint();
std::string_view update_public_key();

}  // namespace pelorin::desktop::context
