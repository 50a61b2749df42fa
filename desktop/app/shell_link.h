#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge.h"

namespace pelorin::desktop::app {

// What the window needs of the shell: start-up, commands, and stopping the engine before a
// restart. The window only draws and forwards; the answers are decided here.
class ShellLink {
 public:
  struct Hooks {
    std::function<void(const std::string& event, const std::string& payload_json)> emit_event;
    std::function<void(const std::string& title, const std::string& text)> show_error;
    std::function<void()> restart;  // the process plug-in's restart
  };

  explicit ShellLink(Hooks hooks);
  ~ShellLink();
  ShellLink(const ShellLink&) = delete;
  ShellLink& operator=(const ShellLink&) = delete;

  // "embedded" or "external", decided once at start.
  std::string service_mode() const;

  // The start-up task: runs on a thread of its own.
  void start();

  void invoke(const Invocation& invocation, Reply reply);

  // Stops the embedded engine, waiting at most `limit`; true when it has ended or none runs.
  bool stop_engine(std::chrono::seconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::desktop::app
