#pragma once
// The shell as the composition root builds it, with a fake for everything outside, and the
// entry points only tests need.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "engine_slot/engine_slot.h"
#include "shell/shell.h"
#include "shutdown/shutdown_coordinator.h"
#include "support/fakes.h"

namespace pelorin::desktop::testing {

class ShellRig {
 public:
  // The shell's tasks end before the fakes they use.
  ~ShellRig();

  // A new shell on these fakes (the previous one first ends its tasks). Update checks are
  // recorded, manual or not.
  Shell& make();
  Shell& shell() { return *shell_; }
  // Ends the shell's tasks (joins them).
  void end();
  // Blocks until the start-up task has stored the engine slot.
  void wait_until_started();
  std::vector<bool> update_checks() const;

  FakeConsole console;
  FakeEvents events;
  FakeDialogs dialogs;
  FakeClock clock;
  FakeProcess process;
  FakeDaemon daemon;
  EngineSlot slot;
  ShutdownCoordinator shutdown{console, process, slot};

 private:
  mutable std::mutex checks_mutex_;
  std::vector<bool> checks_;
  std::unique_ptr<Shell> shell_;
};

// Invokes the command and waits for its answer.
CommandResult invoke_and_wait(CommandTable& table, std::string_view name, nlohmann::json args,
                              const Caller& caller = {});

}  // namespace pelorin::desktop::testing
