#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "commands/caller.h"
#include "commands/command_result.h"

namespace pelorin::desktop {

class TaskPool;

// What a command takes, checked in the listed order before its body runs.
enum class Param {
  Config,   // payload: the argument object's member "config"
  Mode,     // state: the ServiceMode, stored by start-up before any command is served
  Service,  // state: the engine slot, stored once by the start-up task
  App,      // the application itself: always available
};

// Sync: answers inside invoke(). Async: runs on the pool and answers from its thread.
// Deferred: hands the responder on inside invoke() and returns; whoever holds it answers later.
enum class Execution { Sync, Async, Deferred };

struct CommandCall {
  std::string_view name;
  const nlohmann::json& args;  // the argument object as the page sent it
  Caller caller;
};

struct CommandSpec {
  std::string_view name;
  Execution execution;
  std::vector<Param> params{};
  // Sync and Async: answers the value, or throws (any std::exception) with the failure text as
  // what().
  std::function<nlohmann::json(const CommandCall&)> body{};
  // Deferred: keeps the responder for whoever answers later and returns without blocking or
  // throwing.
  std::function<void(const CommandCall&, Responder)> answer_later{};
  std::source_location where{};  // the registration, named in the request spans
};

// Tells whether a state parameter has been stored yet.
using StateProbe = std::function<bool(Param)>;

// The one entry through which the page calls into the shell.
//
// invoke() matches the name byte for byte. Unknown names answer "Command {name} not found".
// Names beginning with "plugin:" are framework commands: only "plugin:process|restart" from
// the main interface is granted (it runs the registered restart); every other one answers
// "Command {whole text} not allowed by ACL". Application commands are served only to the main
// interface. A missing state or a missing `config` is refused before the body runs. Sync
// commands answer inside invoke(); async ones run on the pool and answer from its thread;
// deferred ones answer from wherever their body handed the responder. `respond` is called
// exactly once. Every call is wrapped in the DEBUG spans "ipc::request::handler" and
// "ipc::request::run" (target app_lib); a deferred call's run span covers its hand-over.
class CommandTable {
 public:
  using Responder = desktop::Responder;

  CommandTable(TaskPool& pool, StateProbe state_ready);

  void add(CommandSpec spec, std::source_location where = std::source_location::current());
  // The runner of "plugin:process|restart"; unset means the grant reaches no plug-in.
  void set_restart(std::function<void()> restart);

  void invoke(std::string_view name, nlohmann::json args, const Caller& caller, Responder respond);

 private:
  const CommandSpec* find(std::string_view name) const;
  // Why the command cannot run yet (a missing state or argument), if it cannot.
  std::optional<CommandResult> refusal(const CommandSpec& spec, const nlohmann::json& args) const;
  CommandResult run(const CommandSpec& spec, const nlohmann::json& args, const Caller& caller);

  TaskPool& pool_;
  StateProbe state_ready_;
  std::vector<CommandSpec> specs_;
  std::function<void()> restart_;
};

}  // namespace pelorin::desktop
