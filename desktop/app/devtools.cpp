/*
 * Removes the web engine's remote-debugging switches from the process environment and from the
 * command line before the engine can read them.
 */
#include "app/devtools.h"

#include <cstdlib>
#include <string_view>

namespace pelorin::desktop::app {

void strip_devtools_switches(int& argc, char** argv) {
  unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
      flags != nullptr &&
      std::string_view(flags).find("remote-debugging") != std::string_view::npos) {
    unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
  // Index 0 is the program name and is always kept. For example
  // {"prog","--remote-debugging-port=9222","x"} becomes {"prog","x"} with argc 2, and the array
  // stays null-terminated.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.find("remote-debugging") != std::string_view::npos ||
        arg.starts_with("--webEngineArgs"))
      continue;
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;
}

}  // namespace pelorin::desktop::app
