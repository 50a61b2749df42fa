/*
 * Implements test helpers: a unique temporary folder deleted with its contents on destruction,
 * whole-file writes with an exact mode, whole-file reads, and an environment variable set for a
 * scope and then restored.
 */
#include "support/temp_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelorin::desktop::testing {

TempFolder::TempFolder() {
  // mkdtemp replaces the trailing six X's in place, so the pattern string becomes the created
  // path. On failure it throws before path_ is set.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-service-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary ofstream is flushed and closed at the end of this statement, before chmod sets
  // the exact mode regardless of the umask.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ::chmod(file.c_str(), mode);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Records whether the variable existed, so the destructor unsets an absent variable instead of
  // leaving it set.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace pelorin::desktop::testing
