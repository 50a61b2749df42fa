#pragma once

#include <mutex>

#include "seams/console.h"

namespace pelorin::desktop {

// Console lines to the process's standard output and error, whole lines at a time.
class StdConsole final : public Console {
 public:
  void print(std::string_view line) override;
  void eprint(std::string_view line) override;

 private:
  std::mutex mutex_;
};

}  // namespace pelorin::desktop
