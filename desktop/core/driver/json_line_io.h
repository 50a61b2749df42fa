#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log_text.h"
#include "seams/console.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "seams/process_control.h"

namespace pelorin::desktop::driver {

// Standard output shared by console lines (written as the console writes them) and JSON lines
// (answers, events, dialogs), one whole line at a time.
class Output {
 public:
  void line(std::string_view text, bool to_stderr = false);
  void json(const nlohmann::json& value) { line(value.dump()); }

 private:
  std::mutex mutex_;
};

class OutputConsole final : public Console {
 public:
  explicit OutputConsole(Output& out) : out_(out) {}
  void print(std::string_view line) override { out_.line(log::line_text(line)); }
  void eprint(std::string_view line) override { out_.line(log::line_text(line), true); }

 private:
  Output& out_;
};

// {"event": name, "payload": value}
class OutputEvents final : public EventSink {
 public:
  explicit OutputEvents(Output& out) : out_(out) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  Output& out_;
};

// Writes {"dialog": {...}}; a Yes/No dialog waits for a {"dialog_answer": "yes"|"no"} line.
// At the end of input every waiting and later question is answered Closed.
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(Output& out) : out_(out) {}
  DialogAnswer show(const DialogRequest& request) override;
  void answer(DialogAnswer answer);
  void close_all();

 private:
  Output& out_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DialogAnswer> answers_;
  bool closed_ = false;
};

// Ends the process; a restart writes {"restart": true} first and, with `relaunch`, starts this
// program again with the same arguments. The window that would go away at the start of an exit
// is {"window": "hidden"}.
class DriverProcess final : public ProcessControl {
 public:
  DriverProcess(Output& out, char** argv, bool relaunch)
      : out_(out), argv_(argv), relaunch_(relaunch) {}
  void hide_window() override { out_.json({{"window", "hidden"}}); }
  void exit(int status) override;
  void restart() override;

 private:
  Output& out_;
  char** argv_;
  bool relaunch_;
};

}  // namespace pelorin::desktop::driver
