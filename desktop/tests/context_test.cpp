/*
 * Checks the application's fixed identity, main window size limits and updater settings. It
 * decodes the embedded update public key with a local base64 routine to check the key's shape.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_context.h"

namespace pelorin::desktop::context {
namespace {

// Decodes standard base64 by shifting six bits per character into bits and emitting a byte
// whenever eight or more are pending. For example, four characters give 24 bits and so three
// bytes. Decoding stops at the first "=", and any character outside the alphabet gives an empty
// result.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    auto value = alphabet.find(c);
    if (value == std::string::npos) return {};
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(AppContext, IdentityWindowAndUpdateSettings) {
  EXPECT_EQ(version(), "0.1.1");
  EXPECT_EQ(identifier, "com.vantyr.pelorin");
  const auto& window = main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Pelorin");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(window.min_width, 1000);
  EXPECT_EQ(window.min_height, 700);

  auto endpoint = std::string(update_endpoint());
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/pelorinapp/desktop/{{target}}_{{arch}}/latest.json"));

  ASSERT_EQ(update_public_key().size(), 152u);
  auto key = base64_decode(update_public_key());
  // The decoded key must be a "untrusted comment: " line followed by one more line. The checks
  // below count from this first newline.
  auto newline = key.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(key.starts_with("untrusted comment: "));
  EXPECT_EQ(key.find('\n', newline + 1), std::string::npos);  // exactly two lines
  EXPECT_EQ(key.size() - newline - 1, 56u);  // base64 of "Ed", key id and the 32-byte key
}

}  // namespace
}  // namespace pelorin::desktop::context
