/*
 * Implements the headless driver's seams over one shared standard output. Each write is a whole
 * line under one lock, and events and dialogs become JSON lines. Yes/No dialogs block until
 * answers come in from the input loop. Exit and restart flush both streams and leave with _exit.
 */
#include "json_line_io.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "runtime/detached_start.h"

namespace pelorin::desktop::driver {

void Output::line(std::string_view text, bool to_stderr) {
  // The lock spans the write, the newline and the flush, so lines from different threads never
  // interleave.
  std::lock_guard lock(mutex_);
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void OutputEvents::emit(std::string_view event, const nlohmann::json& payload) {
  out_.json({{"event", event}, {"payload", payload}});
}

namespace {
std::string_view kind_text(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return "info";
    case DialogKind::Warning:
      return "warning";
    case DialogKind::Error:
      return "error";
  }
  return "";
}
}  // namespace

DialogAnswer ScriptedDialogs::show(const DialogRequest& request) {
  bool question = request.buttons == DialogButtons::YesNo;
  out_.json({{"dialog",
              {{"title", request.title},
               {"message", request.message},
               {"kind", kind_text(request.kind)},
               {"buttons", question ? "yes_no" : "ok"}}}});
  if (!question) return DialogAnswer::Ok;
  // Answers are queued first in, first out, so an answer sent before its dialog appears is taken
  // by the next question.
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !answers_.empty(); });
  // Queued answers still drain after close_all; Closed comes only once the queue is empty.
  if (answers_.empty()) return DialogAnswer::Closed;
  auto answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedDialogs::answer(DialogAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  // Notifying after the lock is released lets the woken waiter take the mutex without blocking.
  ready_.notify_one();
}

void ScriptedDialogs::close_all() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void DriverProcess::exit(int status) {
  // _exit skips destructors and atexit handlers, so buffered output is flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void DriverProcess::restart() {
  out_.json({{"restart", true}});
  if (relaunch_) {
    std::error_code ec;
    // The new instance runs the executable that /proc/self/exe points to, with this process's
    // arguments after argv[0] appended.
    std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe", ec).string()};
    for (char** arg = argv_ + 1; *arg; ++arg) argv.emplace_back(*arg);
    start_new_instance(argv);
  }
  exit(0);
}

}  // namespace pelorin::desktop::driver
