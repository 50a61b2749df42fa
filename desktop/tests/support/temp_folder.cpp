/*
 * Creates unique folders with mkdtemp, either under the system temporary folder or under a base
 * folder passed by trusted_chain. The candidate bases are the build tree, $XDG_RUNTIME_DIR and
 * $HOME, in that order. trusted_chain requires every folder from the base up to the root to belong
 * to this user or root and to give no write access to group or others. The file also holds small
 * file helpers and ScopedEnv, which on scope exit restores the old value or unsets the variable.
 */
#include "support/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pelorin::desktop::testing {

namespace {

bool trusted_chain(const std::filesystem::path& folder) {
  std::error_code ec;
  // canonical resolves symbolic links first, so the checks apply to the real folders; a folder
  // that does not exist fails here.
  auto path = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  for (;; path = path.parent_path()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return false;
    // The root itself is checked before the loop stops.
    if (path == path.root_path()) return true;
  }
}

std::filesystem::path trusted_base() {
  std::vector<std::filesystem::path> bases{PELORIN_TEST_BUILD_DIR};
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"})
    if (const char* value = std::getenv(name); value && value[0] == '/') bases.emplace_back(value);
  for (const auto& base : bases)
    if (trusted_chain(base)) return base;
  throw std::runtime_error(
      "No folder for the test executables that only its owner can write to: move the build "
      "tree out of any folder that group or others may write to");
}

}  // namespace

TempFolder::TempFolder(Under under) {
  const auto base =
      under == Under::SystemTemp ? std::filesystem::temp_directory_path() : trusted_base();
  std::string pattern = (base / "pelorin-service-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(file.parent_path());
  // chmod runs after the write, so the file ends with exactly mode, both for a new file shaped by
  // the umask and for an existing file.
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
  // had_ records whether the variable existed, so the destructor unsets a new variable instead of
  // leaving it empty.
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
