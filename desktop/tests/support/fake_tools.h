#pragma once
// Stand-ins for launchctl and systemctl: shell scripts in a folder put first on PATH. Each run
// appends its argv to a log and answers as told per sub-command: standard output, standard
// error, exit status, or a hang.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace pelorin::desktop::testing {

class FakeTools {
 public:
  // Installs the named tools; PATH becomes this folder alone, so nothing real is reachable.
  explicit FakeTools(const std::vector<std::string>& tools);

  // The sub-command is the first argument after the tool name and an optional "--user".
  void answer(const std::string& subcommand, int exit_code, const std::string& out = {},
              const std::string& err = {});
  void hang(const std::string& subcommand);
  // Every run so far, one line each: the tool name and its arguments separated by spaces.
  std::vector<std::string> calls() const;
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  ScopedEnv path_;
};

}  // namespace pelorin::desktop::testing
