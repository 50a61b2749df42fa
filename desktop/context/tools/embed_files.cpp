// Build-time generator: compresses each built interface file into one brotli stream and writes
// a C++ source with the streams as constant data, keyed by the file's path with a leading "/".
//
// Usage: embed_files OUTPUT.cpp DIST_DIR FILE...   (FILE relative to DIST_DIR)
//        embed_files OUTPUT.cpp --placeholder TEXT  (one "/index.html" holding TEXT)
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: embed_files OUTPUT.cpp DIST_DIR FILE... | OUTPUT.cpp --placeholder TEXT\n";
    return 2;
  }
  try {
    std::vector<std::pair<std::string, std::string>> files;  // key, compressed bytes
    if (std::string(argv[2]) == "--placeholder") {
      files.emplace_back("/index.html", compress(argc > 3 ? argv[3] : ""));
    } else {
      for (int i = 3; i < argc; ++i) {
        std::string key = "/";
        key += argv[i];
        std::string path = argv[2];
        path += key;
        files.emplace_back(key, compress(read_file(path)));
      }
    }

    std::ostringstream out;
    out << "// Generated at build time from the built web interface. Do not edit.\n"
           "#include \"context/builtin_files.h\"\n\n"
           "namespace pelorin::desktop::context {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "const unsigned char file_" << i << "[] = {";
      write_bytes(out, files[i].second);
      out << "\n};\n";
    }
    out << "const BuiltinFile table[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "  {" << quoted(files[i].first) << ", {file_" << i << ", sizeof file_" << i << "}},\n";
    }
    if (files.empty()) out << "  {\"\", {}},\n";
    out << "};\n}  // namespace\n\n"
           "std::span<const BuiltinFile> builtin_files() { return {table, "
        << files.size() << "}; }\n\n}  // namespace pelorin::desktop::context\n";

    // Rewrite only on change so an unchanged interface does not rebuild its dependants.
    const std::string text = out.str();
    std::ifstream old(argv[1], std::ios::binary);
    if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return 0;
    old.close();
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "embed_files: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
