#pragma once

#include <string>

namespace pelorin::desktop {

// Who invokes a command: the window's label and whether it shows the application's own
// built-in content (pelorin://app) rather than something loaded from elsewhere.
struct Caller {
  std::string window = "main";
  bool local_content = true;

  // The one caller the shell serves: the built-in interface in the window `main`.
  bool is_main_interface() const { return local_content && window == "main"; }
};

}  // namespace pelorin::desktop
