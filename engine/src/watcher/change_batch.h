#pragma once

#include <filesystem>
#include <variant>
#include <vector>

#include "common/error.h"

namespace pelorin::watcher {

// What a directory watcher delivers once its debounce period has passed: the paths that
// changed (each once, in the order their first change was seen) and whether changes were lost.
struct ChangeBatch {
  std::vector<std::filesystem::path> paths;
  // The platform dropped events (its queue overflowed): anything in the watched directories
  // may have changed, so the receiver must look at them again as a whole.
  bool rescan = false;
};

// A batch, or an error the watcher met after it was set up (it keeps running if it can).
using WatchEvent = std::variant<ChangeBatch, Error>;

}  // namespace pelorin::watcher
