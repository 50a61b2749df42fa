#pragma once
// A private temporary folder (mode 0700), removed with everything in it.
#include <filesystem>
#include <string>

namespace pelorin::desktop::testing {

class TempFolder {
 public:
  // SystemTemp: under the system's temporary folder, which everybody may write to.
  // TrustedChain: under a folder that, up to the root, only its owner or root may write to, as
  // the engine locator demands of an executable's folders (the build tree, else
  // $XDG_RUNTIME_DIR, else $HOME).
  enum class Under { SystemTemp, TrustedChain };
  explicit TempFolder(Under under = Under::SystemTemp);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const std::string& content,
                unsigned mode = 0644);
std::string read_file(const std::filesystem::path& file);

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace pelorin::desktop::testing
