#pragma once

#include <exception>
#include <string>

namespace pelorin::testing {

// The message of what `fn` throws, or "(no error)" when it returns normally.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace pelorin::testing
