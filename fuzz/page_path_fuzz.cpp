// Any request path of the window decodes to valid UTF-8 and is answered from the built-in files
// (the entry page at worst), never a crash. Decoding keeps a valid path without escapes as it
// is, and undoes any percent-encoding of what it decoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "context/page_request.h"

namespace {

namespace context = pelorin::desktop::context;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "page_path_fuzz: %s\n", what);
    std::abort();
  }
}

std::string percent_encode_all(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string decoded = context::percent_decode_lossy(path);
  check(pelorin::is_valid_utf8(decoded), "decoded path is not valid UTF-8");
  if (path.find('%') == std::string_view::npos && pelorin::is_valid_utf8(path))
    check(decoded == path, "a valid path without escapes changed");
  check(context::percent_decode_lossy(percent_encode_all(decoded)) == decoded,
        "decoding an encoded path does not give it back");

  const auto answer = context::answer_page_request(path);
  check(answer.has_value(), "no answer, although the table has an entry page");
  check(answer->key.starts_with('/') && !answer->content_type.empty(), "malformed answer");
  return 0;
}
