#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace pelorin::desktop {

// The answer to one command: a JSON value (null when the command has nothing to return) or a
// plain error text, with which the page's call is rejected.
struct CommandResult {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok

  static CommandResult success(nlohmann::json value = nullptr) {
    return {true, std::move(value), {}};
  }
  static CommandResult failure(std::string error) { return {false, nullptr, std::move(error)}; }

  // One JSON line for the headless driver and the bridge: {"ok":value} or {"error":"text"}.
  nlohmann::json to_json() const {
    return ok ? nlohmann::json{{"ok", value}} : nlohmann::json{{"error", error}};
  }
};

// Where a command's answer goes: called exactly once, from any thread.
using Responder = std::function<void(CommandResult)>;

}  // namespace pelorin::desktop
