/*
 * Finds a built-in interface file by exact key in the generated table and brotli-decodes its
 * stream into a string, streaming through a fixed 16 KiB buffer.
 */
#include "context/builtin_files.h"

#include <brotli/decode.h>

#include <memory>

namespace pelorin::desktop::context {

namespace {

std::optional<std::string> decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  // The unique_ptr's deleter frees the decoder on every return path below.
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = stream.data();
  size_t available_in = stream.size();
  unsigned char buffer[16384];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

}  // namespace

std::optional<std::string> find_builtin_file(std::string_view key) {
  for (const BuiltinFile& file : builtin_files()) {
    // An empty key never matches; the first entry with the key wins.
    if (file.key == key && !file.key.empty()) return decode(file.compressed);
  }
  return std::nullopt;
}

}  // namespace pelorin::desktop::context
