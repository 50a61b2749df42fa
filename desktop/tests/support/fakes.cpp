/*
 * Thread-safe recorders behind the shell's seams. Each one guards its list with its own mutex and,
 * after a change, notifies a condition variable so the wait_* helpers, built on wait_until with a
 * 20 s default limit, wake and check again. FakeClock moves its time only when asked to sleep and
 * blocks sleeps while held. FakeDaemon records each call's name before it applies the configured
 * failure, and ScriptedProbe replays its queued answers.
 */
#include "support/fakes.h"

#include <ostream>

#include "common/error.h"

namespace pelorin::desktop::testing {

void FakeConsole::add(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Notifying after the lock is released means a woken waiter does not block at once on the same
  // mutex.
  cv_.notify_all();
}

std::vector<std::string> FakeConsole::lines() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the caller reads it without holding the lock.
  return lines_;
}

bool FakeConsole::wait_for_line(const std::string& line) {
  // Any recorded line matches, including one added before the wait started; the result is false
  // only after the timeout.
  return wait_until(mutex_, cv_, [&] {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  });
}

// No notification is sent, because waiters look only for presence and clearing cannot satisfy
// them.
void FakeConsole::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void PrintTo(const Event& event, std::ostream* os) {
  *os << event.name << " " << event.payload.dump();
}

void FakeEvents::emit(std::string_view event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  cv_.notify_all();
}

std::vector<Event> FakeEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool FakeEvents::wait_for(const std::string& name) {
  return wait_until(mutex_, cv_, [&] {
    for (const auto& e : events_)
      if (e.name == name) return true;
    return false;
  });
}

DialogAnswer FakeDialogs::show(const DialogRequest& request) {
  // Ok dialogs answer Ok and anything else defaults to No; only YesNo dialogs consume the script.
  // For example, with the script {Yes}, an Ok dialog answers Ok and the next YesNo dialog answers
  // Yes.
  DialogAnswer answer = request.buttons == DialogButtons::Ok ? DialogAnswer::Ok : DialogAnswer::No;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(request);
    if (request.buttons == DialogButtons::YesNo && !answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
  }
  cv_.notify_all();
  return answer;
}

void FakeDialogs::answer_next(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

void FakeDialogs::answer_with(std::initializer_list<DialogAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Leftover scripted answers are dropped, not appended to.
  answers_.assign(answers.begin(), answers.end());
}

void FakeDialogs::clear() {
  std::lock_guard lock(mutex_);
  // Only the record is cleared; the answer script stays.
  shown_.clear();
}

std::vector<DialogRequest> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

bool FakeDialogs::wait_for_count(std::size_t count) {
  return wait_until(mutex_, cv_, [&] { return shown_.size() >= count; });
}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // While the clock is held, the sleep blocks here; after release the time advances, so now() is
  // the sum of all sleeps, for example 200 ms after a single 200 ms sleep.
  released_.wait(lock, [this] { return !held_; });
  now_ += duration;
  sleeps_.push_back(duration);
}

void FakeClock::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeClock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeProcess::hide_window() {
  // on_hide runs before the call is recorded and outside the lock, so it may call back into this
  // fake.
  if (on_hide) on_hide();
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("hide");
  }
  cv_.notify_all();
}

void FakeProcess::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("exit " + std::to_string(status));
  }
  cv_.notify_all();
}

void FakeProcess::restart() {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("restart");
  }
  cv_.notify_all();
}

std::vector<std::string> FakeProcess::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeProcess::wait_for_calls(std::size_t count) {
  return wait_until(mutex_, cv_, [&] { return calls_.size() >= count; });
}

ServiceStatus FakeDaemon::check_service_status() {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("status");
  }
  // The status call is recorded even when it throws.
  if (status_fails) throw Error("Failed to check service status: no launchctl");
  return status;
}

void FakeDaemon::operation(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
  }
  // The hook runs after the name is recorded and outside the lock, so a test blocked in it already
  // sees the operation in calls().
  if (during_operation) during_operation();
  if (!fail.empty()) throw Error(fail);
}

void FakeDaemon::setup_daemon_service(EventSink& events) {
  events.emit("service:checking", "Checking service status");
  operation("setup");
}
void FakeDaemon::start_daemon_service(EventSink* events) {
  if (events) events->emit("service:starting", "Starting daemon service");
  operation("start");
}
void FakeDaemon::stop_daemon_service() {
  operation("stop");
}
void FakeDaemon::uninstall_daemon_service() {
  operation("uninstall");
}

void FakeDaemon::wait_for_daemon_healthy(EventSink* events) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("wait_healthy");
  }
  if (events) events->emit("service:health_check", "Waiting for service to become healthy");
  // The call is recorded and the event emitted before the throw, so both can be seen on failure
  // too.
  if (!healthy) throw Error("Service failed to become healthy within 10 seconds");
}

std::vector<std::string> FakeDaemon::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool ScriptedProbe::healthy() {
  ++probes;
  // Once the script is used up, the last answer repeats; it is false if there never was one.
  if (answers.empty()) return last;
  last = answers.front();
  answers.pop_front();
  return last;
}

}  // namespace pelorin::desktop::testing
