/*
 * Builds every engine logger on one shared fan-out sink and writes their events through
 * LineFormatter as single timestamped lines. get registers a logger under a module path and gives
 * it the level held in Hub, and logger maps each Target to a logger made once. set_level, add_sink
 * and remove_sink change that shared Hub state, so they reach loggers made both before and after
 * the change. with_fields and with_cause build the message text, with key=value fields, before it
 * is logged.
 */
#include "common/log.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "common/error.h"
#include "common/log_text.h"
#include "common/time.h"

namespace pelorin::log {
namespace {

// Writes each event as one line, "2026-12-17T04:47:12.123456Z INFO pelorin::queue: Message
// enqueued ...", the time in UTC. The message is written as line_text shows it: whatever text
// from outside it carries, an event stays one line of bounded length and sends nothing to the
// terminal but text. Every event passes here, so the date and time to the second are formatted
// once a second and plain messages are copied as they are.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(msg.time.time_since_epoch());
    // floor splits the time into whole seconds, whose text is cached, and a remainder of 0 to
    // 999999 microseconds; before the epoch it still leaves that remainder non-negative.
    const auto second = floor<seconds>(since_epoch);
    if (second != cached_second_) cache_second(second);
    append(dest, std::string_view(cached_, kCachedChars));
    char micros[6];
    // The remainder is written as exactly six digits, from the last one back with zeros in front:
    // 42 µs gives "000042".
    auto fraction = static_cast<unsigned>((since_epoch - second).count());
    for (std::size_t i = sizeof micros; i > 0; --i, fraction /= 10) {
      micros[i - 1] = static_cast<char>('0' + fraction % 10);
    }
    append(dest, std::string_view(micros, sizeof micros));
    append(dest, "Z ");
    append(dest, level_name(msg.level));
    append(dest, " ");
    append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(dest, ": ");
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // A short message of printable ASCII and UTF-8 that needs no escape is copied as it is. A
    // longer message, or one with a byte to escape, goes through line_text, which cuts it and then
    // escapes it.
    if (text.size() <= kMessageLimit && plain_prefix_length(text) == text.size()) {
      append(dest, text);
    } else {
      append(dest, line_text(text));
    }
    append(dest, "\n");
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }

  // "YYYY-MM-DDTHH:MM:SS." of `second`: a whole second's timestamp without its "Z".
  void cache_second(std::chrono::seconds second) {
    const auto text = format_timestamp(Timestamp(second));
    // For a whole second format_timestamp gives "YYYY-MM-DDTHH:MM:SSZ", 20 characters. Copying 19
    // of them drops the "Z" and keeps the "." already at index 19, so the microseconds follow it
    // directly.
    text.copy(cached_, kCachedChars - 1);
    cached_second_ = second;
  }

  // Starts at the lowest value so that the first event always fills the cache.
  std::chrono::seconds cached_second_ = std::chrono::seconds::min();
  static constexpr std::size_t kCachedChars = 20;
  char cached_[kCachedChars + 1] = "0000-00-00T00:00:00.";
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<LineFormatter>();
}

struct Hub {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;

  Hub() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_formatter());
    fanout->add_sink(console);
  }
};

Hub& hub() {
  static Hub instance;
  return instance;
}

// An empty value is written bare, as "key=". A blank, quote, equals sign or control byte would
// blur where a key=value pair ends, so any of them forces quotes.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

spdlog::logger& logger(Target target) {
  // Ordered as the Target enumerators, since a Target's value is its index here.
  static constexpr std::array<std::string_view, 11> kNames = {
      "pelorin::server",          "pelorin::server::mllp",
      "pelorin::queue",           "pelorin::queue::storage",
      "pelorin::worker",          "pelorin::worker::sinks",
      "pelorin::watcher",         "pelorin::api",
      "pelorin::api::handlers",   "pelorin::metrics",
      "app_lib::embedded_service"};
  static const auto loggers = [] {
    std::array<std::shared_ptr<spdlog::logger>, kNames.size()> made;
    for (std::size_t i = 0; i < kNames.size(); ++i) made[i] = get(kNames[i]);
    return made;
  }();
  return *loggers[static_cast<std::size_t>(target)];
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& h = hub();
  std::lock_guard lock(h.mutex);
  std::string name(target);
  // The lock spans both the lookup and the registration, so two threads cannot both make the same
  // name. A logger already registered under the name, by any code, is returned as it is.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, h.fanout);
  // A new logger takes the current shared level, so a set_level made before its first use still
  // applies.
  logger->set_level(h.level);
  spdlog::register_logger(logger);
  return logger;
}

std::string with_cause(std::string line, const spdlog::logger& logger, const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  // Only an Error whose chain has entries beyond its first, outermost one adds anything, and only
  // when DEBUG events are written; otherwise the line comes back unchanged.
  if (error == nullptr || error->chain().size() < 2 || !logger.should_log(spdlog::level::debug)) {
    return line;
  }
  std::string cause;
  // For a chain of "send failed", "refused" and "timeout" the cause is "refused: timeout".
  for (std::size_t i = 1; i < error->chain().size(); ++i) {
    if (!cause.empty()) cause += ": ";
    cause += error->chain()[i];
  }
  return with_fields(line, {{"cause", std::move(cause)}});
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::size_t size = message.size();
  for (const auto& field : fields) {
    // Each field needs room for its key, its value up to the cut, and four more bytes for the
    // blank, the equals sign and two quotes. This is only a reservation, so escapes may still grow
    // the string.
    size += field.key.size() + std::min(field.value.size(), kOutsideTextLimit) + 4;
  }
  std::string out;
  out.reserve(size);
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    out += field.key;
    out += '=';
    std::string_view value = field.value;
    std::string cut;
    if (value.size() > kOutsideTextLimit) {
      cut = bounded(value);
      value = cut;
    }
    if (!needs_quotes(value)) {
      out += value;
      continue;
    }
    std::string quoted;
    quoted.reserve(value.size() + 8);
    // Quotes and backslashes inside the value get a backslash first, so the closing quote is the
    // only bare one.
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    out += '"';
    append_escaped(out, quoted);
    out += '"';
  }
  return out;
}

void set_level(spdlog::level::level_enum level) {
  auto& h = hub();
  std::lock_guard lock(h.mutex);
  h.level = level;
  // Updates every logger in spdlog's registry, not only those made by get. The lock keeps a
  // concurrent get from registering a logger with the old level.
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Each added sink gets the engine's line format, so the lines it captures match those on
  // standard error.
  sink->set_formatter(make_formatter());
  hub().fanout->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  hub().fanout->remove_sink(sink);
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

}  // namespace pelorin::log
