/*
 * Writes a Config as JSON through one template used for both forms: the Json type decides whether
 * keys keep insertion order, and Secrets decides whether webhook credentials appear in clear or
 * hidden. Every text goes through checked_text or checked_path_text before it is stored, and an
 * absent optional is written as null, so each key of the layout is present in both forms.
 */
#include <nlohmann/json.hpp>

#include "config/json_form.h"
#include "config/masked_url.h"
#include "config/text_check.h"

namespace pelorin::config {
namespace {

// InClear for the IPC form, Hidden for the REST form.
enum class Secrets { InClear, Hidden };

template <class Json>
Json optional_text(const std::optional<std::string>& text) {
  // Null rather than an omitted key, keeping the key set the same whether or not a value is set.
  return text ? Json(checked_text(*text)) : Json(nullptr);
}

template <class Json>
Json optional_path(const std::optional<std::filesystem::path>& path) {
  return path ? Json(checked_path_text(*path)) : Json(nullptr);
}

// Builds either form; keys are inserted in layout order, which ordered_json keeps and json
// sorts by byte.
template <class Json>
Json write(const Config& config, Secrets secrets) {
  Json out = Json::object();

  Json tcp = Json::object();
  tcp["port"] = config.tcp.port;
  tcp["enabled"] = config.tcp.enabled;
  tcp["host"] = checked_text(config.tcp.host);
  out["tcp"] = std::move(tcp);

  Json watcher = Json::object();
  watcher["directory"] = optional_path<Json>(config.watcher.directory);
  watcher["enabled"] = config.watcher.enabled;
  out["watcher"] = std::move(watcher);

  if (const auto& msh = config.msh_overrides) {
    Json m = Json::object();
    m["sending_application"] = optional_text<Json>(msh->sending_application);
    m["sending_facility"] = optional_text<Json>(msh->sending_facility);
    m["receiving_application"] = optional_text<Json>(msh->receiving_application);
    m["receiving_facility"] = optional_text<Json>(msh->receiving_facility);
    m["processing_id"] = optional_text<Json>(msh->processing_id);
    m["regenerate_timestamp"] = msh->regenerate_timestamp;
    m["regenerate_control_id"] = msh->regenerate_control_id;
    out["msh_overrides"] = std::move(m);
  } else {
    // A missing msh_overrides section is an explicit null, not an absent key.
    out["msh_overrides"] = nullptr;
  }

  Json sinks = Json::array();
  for (const SinkConfig& sink : config.sinks) {
    // Each sink is read as a webhook; std::get throws std::bad_variant_access should the kind hold
    // another alternative.
    const SinkConfig::Webhook& webhook = std::get<SinkConfig::Webhook>(sink.kind);
    Json s = Json::object();
    s["type"] = "webhook";
    if (secrets == Secrets::InClear) {
      s["url"] = checked_text(webhook.url);
      s["secret"] = optional_text<Json>(webhook.secret);
    } else {
      // Masking works on the checked text, the same text the IPC form would carry.
      s["url"] = mask_url_credentials(checked_text(webhook.url));
      // Null even when a secret is set, so the REST form never shows whether one exists.
      s["secret"] = nullptr;
    }
    s["timeout"] = webhook.timeout;
    sinks.push_back(std::move(s));
  }
  out["sinks"] = std::move(sinks);

  Json workers = Json::object();
  workers["count"] = config.workers.count;
  workers["max_attempts"] = config.workers.max_attempts;
  out["workers"] = std::move(workers);

  Json api = Json::object();
  api["port"] = config.api.port;
  api["host"] = checked_text(config.api.host);
  api["enabled"] = config.api.enabled;
  out["api"] = std::move(api);

  Json redb = Json::object();
  redb["data_dir"] = optional_path<Json>(config.redb.data_dir);
  redb["cache_size"] = config.redb.cache_size;
  out["redb"] = std::move(redb);
  return out;
}

}  // namespace

nlohmann::json to_ipc_json(const Config& config) {
  return write<nlohmann::json>(config, Secrets::InClear);
}

nlohmann::ordered_json to_rest_json(const Config& config) {
  return write<nlohmann::ordered_json>(config, Secrets::Hidden);
}

std::string to_rest_json_text(const Config& config) {
  // dump() without an indent gives one line with no spaces.
  return to_rest_json(config).dump();
}

}  // namespace pelorin::config
