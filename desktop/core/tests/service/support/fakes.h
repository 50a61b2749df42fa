/*
 * Provides recording and scripted implementations of the event sink, console, dialog, clock and
 * health probe seams, so tests can drive the shell with no real windows, waiting or network. Each
 * keeps what it was asked in fields the test reads afterwards. Dialog and probe answers come from
 * deques the test fills beforehand and are used front first. Only the event recorder takes a lock,
 * so its events can be read while another thread emits.
 */
#pragma once
// Recording stand-ins for the shell's seams.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine_address/engine_address.h"
#include "seams/clock.h"
#include "seams/console.h"
#include "seams/dialogs.h"
#include "seams/event_sink.h"
#include "seams/health_probe.h"

namespace pelorin::desktop::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // The mutex is mutable so the const events() can lock it. events() returns a copy, so callers
  // never share the vector that emit appends to.
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

class RecordingConsole final : public Console {
 public:
  // The "out: " and "err: " prefixes let one vector keep both streams in call order.
  void print(std::string_view line) override { lines.push_back("out: " + std::string(line)); }
  void eprint(std::string_view line) override { lines.push_back("err: " + std::string(line)); }
  std::vector<std::string> lines;
};

// Answers each dialog with the next scripted answer (Ok when none is left) and keeps them.
class ScriptedDialogs final : public Dialogs {
 public:
  DialogAnswer show(const DialogRequest& request) override {
    shown.push_back(request);
    if (answers.empty()) return DialogAnswer::Ok;
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<DialogAnswer> answers;
  std::vector<DialogRequest> shown;
};

// Time that moves only when slept on.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  // Sleeping only moves the stored time forward and returns at once, so waiting loops run
  // instantly. Time starts at the clock's epoch.
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  time_point now_{};
};

// Healthy as scripted per probe (the last answer repeats); counts the probes.
class ScriptedProbe final : public HealthProbe {
 public:
  // Every call is counted, including calls after the script runs out. Those repeat the last answer
  // given, or false if none was ever given.
  bool healthy() override {
    ++probes;
    if (answers.empty()) return last;
    last = answers.front();
    answers.pop_front();
    return last;
  }
  std::string address() override { return std::string(kDefaultApiUrl); }
  std::deque<bool> answers;
  bool last = false;
  int probes = 0;
};

}  // namespace pelorin::desktop::testing
