#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

// The engine's one error type: a chain of human-readable messages, outermost first
// ("Failed to read MLLP message" around "Connection closed before VT marker").
// Where an error is logged or stored as text, only what() - the outermost message - is used.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // Wraps `cause` in a further message; the cause's chain follows it.
  Error(std::string context, const std::exception& cause);

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The whole chain joined by ": ", for diagnostics.
  std::string describe() const;

 private:
  std::vector<std::string> chain_;
};

// Runs `fn`; an exception it throws comes back as an Error wrapped in `context`.
template <class Fn>
decltype(auto) with_context(std::string_view context, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    throw Error(std::string(context), e);
  }
}

}  // namespace pelorin
