/*
 * Keeps an error's messages as a chain, outermost first. The wrapping constructor puts its context
 * first, then copies the cause's chain and kind when the cause is an Error, or else just its
 * `what()` text; `describe` joins the chain with ": ".
 */
#include "common/error.h"

namespace pelorin {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error::Error(std::string context, const std::exception& cause) {
  chain_.push_back(std::move(context));
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
    chain_.insert(chain_.end(), inner->chain_.begin(), inner->chain_.end());
    kind_ = inner->kind_;
  } else {
    chain_.emplace_back(cause.what());
  }
}

std::string Error::describe() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

ErrorKind kind_of(const std::exception& e) noexcept {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr ? error->kind() : ErrorKind::Other;
}

}  // namespace pelorin
