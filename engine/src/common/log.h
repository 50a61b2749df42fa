#pragma once

#include <spdlog/logger.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace pelorin::log {

// Every part of the engine that writes log events, each with its module path as the target.
enum class Target {
  Server,    // "pelorin::server"
  Mllp,      // "pelorin::server::mllp"
  Queue,     // "pelorin::queue"
  Storage,   // "pelorin::queue::storage"
  Worker,    // "pelorin::worker"
  Sinks,     // "pelorin::worker::sinks"
  Watcher,   // "pelorin::watcher"
  Api,       // "pelorin::api"
  Handlers,  // "pelorin::api::handlers"
  Metrics,   // "pelorin::metrics"
  Host,      // "app_lib::embedded_service": the engine's host, its start and its stop
};

// The logger of `target`, made at its first use and kept.
spdlog::logger& logger(Target target);

// The logger for one module path ("pelorin::queue", "pelorin::server::mllp", ...).
// Every logger writes one line per event to standard error:
//   2026-12-17T04:47:12.123456Z INFO pelorin::queue: Message enqueued message_id=...
//   priority=Normal
// Control characters and invalid UTF-8 in the message are written as escapes (log_text.h), so
// names and texts from outside can be logged once cut with `bounded`; a message longer than
// kMessageLimit is cut too.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A named field of an event, written after the message as key=value.
struct Field {
  std::string_view key;
  std::string value;
};

// The message text followed by its fields: "Message enqueued message_id=abc priority=Normal".
// Values with spaces or quotes are written quoted, so a line stays machine-readable; a value
// longer than kOutsideTextLimit is cut with `bounded`, so fields may carry outside text as is.
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

// `line` with a field `cause` added when `logger` writes DEBUG events and `e` is an Error
// with a cause: the rest of its chain, which the line's own text (the outermost message)
// leaves out.
std::string with_cause(std::string line, const spdlog::logger& logger, const std::exception& e);

// Minimum level for every logger (default info).
void set_level(spdlog::level::level_enum level);

// Adds or removes a sink that receives every event of every logger (tests capture logs this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Level names as the engine writes them: TRACE, DEBUG, INFO, WARN, ERROR.
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace pelorin::log
