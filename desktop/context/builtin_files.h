#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::desktop::context {

// One file of the web interface as the program carries it: its path in the built interface
// folder with a leading "/", and its bytes as one brotli stream.
struct BuiltinFile {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

// The table generated at build time; constant for the life of the program.
std::span<const BuiltinFile> builtin_files();

// The plain bytes of the file stored under exactly `key`, decoded afresh on every call; nothing
// when the key has no entry or its stream does not decode.
std::optional<std::string> find_builtin_file(std::string_view key);

}  // namespace pelorin::desktop::context
