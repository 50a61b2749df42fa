#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

// What kind of failure an error is, so that a caller can choose its answer (404 or 500, retry
// or give up) without looking again.
enum class ErrorKind {
  Other,     // anything not named below
  NotFound,  // the thing asked for does not exist
  Invalid,   // the input was refused (malformed, out of range, not allowed)
  Corrupt,   // stored data cannot be read back
  Io,        // the file system, the database or the network failed
};

// The engine's one error type: a chain of human-readable messages, outermost first
// ("Failed to read MLLP message" around "Connection closed before VT marker").
// Where an error is logged or stored as text, only what() - the outermost message - is used.
class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);
  // Wraps `cause` in a further message; the cause's chain (and kind, when it is an Error)
  // follows it.
  Error(std::string context, const std::exception& cause);

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  ErrorKind kind() const noexcept { return kind_; }
  // The whole chain joined by ": ", for diagnostics.
  std::string describe() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

// The kind of any exception: Other unless it is an Error.
ErrorKind kind_of(const std::exception& e) noexcept;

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
