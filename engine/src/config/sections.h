#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/defaults.h"

namespace pelorin::config {

// The MLLP listener (`tcp`).
struct TcpConfig {
  std::uint16_t port = 7700;
  bool enabled = true;
  std::string host = default_tcp_host();

  bool operator==(const TcpConfig&) const = default;
};

// The inbox folder watcher (`watcher`).
struct WatcherConfig {
  std::optional<std::filesystem::path> directory{};
  bool enabled = false;

  bool operator==(const WatcherConfig&) const = default;
};

// Replacements the workers apply to each message's MSH segment before delivery.
struct MshOverrides {
  std::optional<std::string> sending_application{};    // MSH-3
  std::optional<std::string> sending_facility{};       // MSH-4
  std::optional<std::string> receiving_application{};  // MSH-5
  std::optional<std::string> receiving_facility{};     // MSH-6
  std::optional<std::string> processing_id{};          // MSH-11: "P", "T" or "D"
  bool regenerate_timestamp = false;                   // MSH-7 becomes the current UTC time
  bool regenerate_control_id = false;                  // MSH-10 becomes a new UUID

  bool operator==(const MshOverrides&) const = default;
};

// One delivery target, tagged by `type`. Webhook is the only kind today; consumers switch
// on `kind` so a second kind is a compile error where it is not handled yet.
struct SinkConfig {
  // `type: webhook`: the message is POSTed as JSON to `url`.
  struct Webhook {
    std::string url;
    std::optional<std::string> secret{};  // sent as a bearer token
    std::uint64_t timeout = 30;           // seconds per request

    bool operator==(const Webhook&) const = default;
  };

  std::variant<Webhook> kind;

  SinkConfig() = default;
  // Implicit, so a list of sinks can be written as a list of webhooks.
  SinkConfig(Webhook webhook) : kind(std::move(webhook)) {}

  // The webhook settings, or null when this sink is of another kind.
  const Webhook* webhook() const { return std::get_if<Webhook>(&kind); }
  Webhook* webhook() { return std::get_if<Webhook>(&kind); }

  bool operator==(const SinkConfig&) const = default;
};

// The delivery workers (`workers`).
struct WorkerConfig {
  std::size_t count = default_worker_count();
  std::uint32_t max_attempts = 10;

  bool operator==(const WorkerConfig&) const = default;
};

// The REST API (`api`).
struct ApiConfig {
  std::uint16_t port = 7888;
  std::string host = default_api_host();
  bool enabled = true;

  bool operator==(const ApiConfig&) const = default;
};

// The queue database (`redb`).
struct RedbConfig {
  // Directory of the queue file; none means the system temporary directory plus "pelorin".
  std::optional<std::filesystem::path> data_dir{};
  // Kept and written back, and reported when the queue opens; it does not size any cache.
  std::uint64_t cache_size = 268435456;

  bool operator==(const RedbConfig&) const = default;
};

}  // namespace pelorin::config
