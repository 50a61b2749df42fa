/*
 * Routes every page call to a command: invoke() first screens names beginning with "plugin:",
 * granting only the restart and only to the main interface, then looks an application command up
 * by name and serves it only to the main interface. Before a body runs, refusal() checks the
 * spec's params against the argument object and the state probe, and run() turns any
 * std::exception from the body into a failure answer. Sync commands answer on the calling thread,
 * Deferred ones pass the responder to answer_later, and Async ones run on the pool, whose task
 * holds this table and a pointer to the spec.
 */
#include "commands/command_table.h"

#include "common/log.h"
#include "runtime/task_pool.h"

namespace pelorin::desktop {
namespace {

// Fetched once on first use and shared by the span and handler messages in this file.
const std::shared_ptr<spdlog::logger>& logger() {
  static auto instance = log::get("app_lib");
  return instance;
}

constexpr std::string_view kPluginPrefix = "plugin:";
// Compared against the whole name, so any other text after "plugin:" falls through to the ACL
// refusal.
constexpr std::string_view kGrantedRestart = "plugin:process|restart";

// The key quoted in refusal texts, e.g. Param::Service yields "service" in "cannot run yet:
// `service` is not available"; the trailing "" is reached only by a value outside the enum.
std::string_view key_of(Param param) {
  switch (param) {
    case Param::Config:
      return "config";
    case Param::Mode:
      return "mode";
    case Param::Service:
      return "service";
    case Param::App:
      return "app";
  }
  return "";
}

// The request's diagnostic spans: the handler span is entered and left at dispatch, the run
// span is open while the body runs (on whichever thread that is).
class RunSpan {
 public:
  // The name is copied, so the exit message does not depend on the caller's view staying alive.
  explicit RunSpan(std::string_view cmd) : cmd_(cmd) {
    logger()->debug("ipc::request::run enter cmd={}", cmd_);
  }
  ~RunSpan() { logger()->debug("ipc::request::run exit cmd={}", cmd_); }
  RunSpan(const RunSpan&) = delete;
  RunSpan& operator=(const RunSpan&) = delete;

 private:
  std::string cmd_;
};

void handler_span(const CommandSpec& spec) {
  logger()->debug("ipc::request::handler cmd={} kind={} loc.line={} loc.col={} is_internal=false",
                  spec.name, spec.execution == Execution::Sync ? "sync" : "async",
                  spec.where.line(), spec.where.column());
}

}  // namespace

CommandTable::CommandTable(TaskPool& pool, StateProbe state_ready)
    : pool_(pool), state_ready_(std::move(state_ready)) {}

// Specs are kept in order of registration and a duplicate name is stored too, but find() only ever
// returns the first one.
void CommandTable::add(CommandSpec spec, std::source_location where) {
  spec.where = where;
  specs_.push_back(std::move(spec));
}

void CommandTable::set_restart(std::function<void()> restart) {
  restart_ = std::move(restart);
}

// Linear search, first match wins; the size test only skips comparing names of different length.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& spec : specs_) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// Params are checked in listed order and the first failing one is answered. For Config, args must
// be an object holding "config", so [] or {} both refuse; App is never checked; Mode and Service
// ask the probe.
std::optional<CommandResult> CommandTable::refusal(const CommandSpec& spec,
                                                   const nlohmann::json& args) const {
  for (Param param : spec.params) {
    if (param == Param::Config) {
      if (!args.is_object() || !args.contains("config")) {
        return CommandResult::failure("Command " + std::string(spec.name) +
                                      " is missing its argument `config`");
      }
    } else if (param != Param::App && !state_ready_(param)) {
      return CommandResult::failure("Command " + std::string(spec.name) + " cannot run yet: `" +
                                    std::string(key_of(param)) + "` is not available");
    }
  }
  return std::nullopt;
}

CommandResult CommandTable::run(const CommandSpec& spec, const nlohmann::json& args,
                                const Caller& caller) {
  // Only exceptions derived from std::exception are turned into failures; anything else thrown
  // leaves run().
  if (auto refused = refusal(spec, args)) return std::move(*refused);
  try {
    return CommandResult::success(spec.body(CommandCall{spec.name, args, caller}));
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  }
}

void CommandTable::invoke(std::string_view name, nlohmann::json args, const Caller& caller,
                          Responder respond) {
  if (name.starts_with(kPluginPrefix)) {
    // Framework commands: the page is granted the restart alone, and only in the main
    // window showing the built-in interface.
    if (name == kGrantedRestart && caller.is_main_interface()) {
      if (!restart_) {
        respond(CommandResult::failure("Command restart not found"));  // no process plug-in
        return;
      }
      // The process normally ends inside restart_; the page then gets no answer.
      pool_.spawn([restart = restart_, respond = std::move(respond)] {
        restart();
        respond(CommandResult::success());
      });
      return;
    }
    respond(CommandResult::failure("Command " + std::string(name) + " not allowed by ACL"));
    return;
  }
  const CommandSpec* spec = find(name);
  if (!spec) {
    respond(CommandResult::failure("Command " + std::string(name) + " not found"));
    return;
  }
  // The caller is checked after the lookup, so an unknown name answers "not found" to every
  // caller.
  if (!caller.is_main_interface()) {
    respond(CommandResult::failure("Command " + std::string(name) + " not allowed by ACL"));
    return;
  }
  handler_span(*spec);
  if (spec->execution == Execution::Sync) {
    RunSpan span(spec->name);
    respond(run(*spec, args, caller));
    return;
  }
  if (spec->execution == Execution::Deferred) {
    RunSpan span(spec->name);  // the hand-over; the answer comes later
    // run() is not used for deferred commands, so the refusal is checked here before the
    // hand-over.
    if (auto refused = refusal(*spec, args)) {
      respond(std::move(*refused));
      return;
    }
    // The CommandCall refers to invoke()'s own args and the spec's name, so answer_later must copy
    // whatever it keeps past its return.
    spec->answer_later(CommandCall{spec->name, args, caller}, std::move(respond));
    return;
  }
  // Args are moved and the caller copied into the task so they outlive invoke(); the table and its
  // specs must stay in place until the task has run.
  pool_.spawn([this, spec, args = std::move(args), caller, respond = std::move(respond)] {
    RunSpan span(spec->name);
    respond(run(*spec, args, caller));
  });
}

}  // namespace pelorin::desktop
