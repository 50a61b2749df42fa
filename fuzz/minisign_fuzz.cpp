// Any public key, signature text and package, as the updater meets them, either verify or fail
// with pelorin::Error: never another exception, a crash, or a read past what was given. The
// input is the key, a NUL, the signature, a NUL, then the package's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto take_part = [&rest] {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
  };
  const std::string_view key = take_part();
  const std::string_view signature = take_part();
  try {
    (void)pelorin::desktop::verify_minisign(key, signature, rest);
  } catch (const pelorin::Error&) {
  }
  try {
    (void)pelorin::desktop::base64_decode(signature);
  } catch (const pelorin::Error&) {
  }
  return 0;
}
