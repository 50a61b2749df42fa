#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace pelorin::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` itself (a link is not followed); 0 when it does not exist.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace pelorin::testing
