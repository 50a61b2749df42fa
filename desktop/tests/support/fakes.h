#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_address/engine_address.h"
#include "seams/clock.h"
#include "seams/console.h"
#include "seams/daemon_control.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "seams/health_probe.h"
#include "seams/process_control.h"

namespace pelorin::desktop::testing {

// Waits on `ready` (checked under `mutex`) for at most `timeout`.
template <class Pred>
bool wait_until(std::mutex& mutex, std::condition_variable& cv, Pred ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, timeout, ready);
}

// Records what the shell writes; "out: " or "err: " in front of each line.
class FakeConsole final : public Console {
 public:
  void print(std::string_view line) override { add("out: " + std::string(line)); }
  void eprint(std::string_view line) override { add("err: " + std::string(line)); }
  std::vector<std::string> lines() const;
  bool wait_for_line(const std::string& line);
  void clear();

 private:
  void add(std::string line);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Event {
  std::string name;
  nlohmann::json payload;
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& event, std::ostream* os);

class FakeEvents final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<Event> events() const;
  bool wait_for(const std::string& name);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Answers questions (Yes/No) from a script, No when it is used up; an OK dialog answers Ok.
// Every dialog is recorded.
class FakeDialogs final : public Dialogs {
 public:
  DialogAnswer show(const DialogRequest& request) override;
  void answer_next(DialogAnswer answer);
  // The script from now on: exactly these answers, in order.
  void answer_with(std::initializer_list<DialogAnswer> answers);
  std::vector<DialogRequest> shown() const;
  bool wait_for_count(std::size_t count);
  // Forgets the dialogs shown so far.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> shown_;
};

// Time that passes only when the shell sleeps. While held, every sleep waits until release().
class FakeClock final : public Clock {
 public:
  time_point now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::vector<std::chrono::milliseconds> sleeps() const;
  void hold();
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

class FakeProcess final : public ProcessControl {
 public:
  void hide_window() override;
  void exit(int status) override;
  void restart() override;
  // "hide", "exit 0" or "restart", in order.
  std::vector<std::string> calls() const;
  // Runs inside hide_window(), before it returns.
  std::function<void()> on_hide;
  bool wait_for_calls(std::size_t count);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A background service whose answers the test sets; records every operation.
class FakeDaemon final : public DaemonControl {
 public:
  ServiceStatus status;
  bool status_fails = false;
  bool healthy = true;
  std::string fail;  // when set, the changing operations throw this text
  // Runs inside each changing operation (tests hold it to see overlap).
  std::function<void()> during_operation;

  ServiceStatus check_service_status() override;
  void setup_daemon_service(EventSink& events) override;
  void start_daemon_service(EventSink* events) override;
  void stop_daemon_service() override;
  void uninstall_daemon_service() override;
  void wait_for_daemon_healthy(EventSink* events) override;
  std::string service_api_url() override { return api_url; }
  std::vector<std::string> calls() const;
  std::string api_url = std::string(kDefaultApiUrl);

 private:
  void operation(const std::string& name);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Healthy as scripted per probe (the last answer repeats); counts the probes. `taken` names a
// port that another user holds.
class ScriptedProbe final : public HealthProbe {
 public:
  bool healthy() override;
  std::string address() override { return std::string(kDefaultApiUrl); }
  std::optional<std::string> port_of_another_user() override { return taken; }
  std::deque<bool> answers;
  bool last = false;
  int probes = 0;
  std::optional<std::string> taken;
};

}  // namespace pelorin::desktop::testing
