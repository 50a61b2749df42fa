#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace pelorin::config {
namespace {

// Worker tasks are cheap but not free; a mistyped count must not take the machine down.
// Never below the default, so a large machine's default count always passes.
std::size_t max_worker_count() {
  return std::max<std::size_t>(1024, default_worker_count());
}

// Texts copied into MSH fields must not carry the message's own delimiters or segment breaks:
// one would shift every later field of the header, a break would add segments.
bool has_hl7_delimiter(std::string_view text) {
  return text.find_first_of("|^~&\\\r\n") != std::string_view::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An absolute http or https URL with a host, and nothing a request line could not carry.
bool is_http_url(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::string_view rest;
  if (starts_with_ignoring_case(url, "http://")) {
    rest = url.substr(7);
  } else if (starts_with_ignoring_case(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

}  // namespace

void Config::validate(const Config& config) {
  if (!config.tcp.enabled && !config.watcher.enabled) {
    throw Error("At least one input source (TCP or watcher) must be enabled");
  }
  if (config.watcher.enabled && !config.watcher.directory) {
    throw Error("Watcher directory must be specified when watcher is enabled");
  }
  if (config.sinks.empty()) throw Error("At least one sink must be configured");
  if (config.msh_overrides && config.msh_overrides->processing_id) {
    const std::string& id = *config.msh_overrides->processing_id;
    if (id != "P" && id != "T" && id != "D") {
      throw Error("MSH processing_id must be P (Production), T (Test), or D (Debug)");
    }
  }
  if (config.workers.count == 0) throw Error("Worker count must be greater than 0");

  if (config.workers.count > max_worker_count()) {
    throw Error("Worker count must not exceed " + std::to_string(max_worker_count()));
  }
  if (const auto& msh = config.msh_overrides) {
    // processing_id is already held to P, T or D above.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> texts = {{
        {"sending_application", &msh->sending_application},
        {"sending_facility", &msh->sending_facility},
        {"receiving_application", &msh->receiving_application},
        {"receiving_facility", &msh->receiving_facility},
    }};
    for (const auto& [key, text] : texts) {
      if (*text && has_hl7_delimiter(**text)) {
        throw Error("MSH " + std::string(key) +
                    " must not contain the HL7 delimiters |, ^, ~, &, \\ or a line break");
      }
    }
  }
  for (std::size_t i = 0; i < config.sinks.size(); ++i) {
    const auto* webhook = config.sinks[i].webhook();
    if (webhook && !is_http_url(webhook->url)) {
      throw Error("Webhook url of sinks[" + std::to_string(i) +
                  "] must be an http:// or https:// URL with a host");
    }
  }
}

}  // namespace pelorin::config
