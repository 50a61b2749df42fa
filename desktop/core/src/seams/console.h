#pragma once

#include <string_view>

namespace pelorin::desktop {

// The shell's console: the lines it prints for the user (start-up, reset, updates, shutdown).
// Each call writes one whole line; the line feed is added here. A line is written as the
// engine writes its log lines (log::line_text): cut to a bound, control characters escaped, so
// text from outside cannot forge a line or steer the terminal. Safe from any thread.
class Console {
 public:
  virtual ~Console() = default;
  // Standard output.
  virtual void print(std::string_view line) = 0;
  // Standard error.
  virtual void eprint(std::string_view line) = 0;
};

}  // namespace pelorin::desktop
