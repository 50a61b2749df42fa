/*
 * Builds one shared sink per configuration entry, in order, by visiting the entry's kind; a
 * webhook kind becomes a WebhookSink made from its url, secret and timeout.
 */
#include "worker/create_sinks.h"

#include <type_traits>
#include <variant>

#include "config/sections.h"
#include "worker/webhook_sink.h"

namespace pelorin::worker {

std::vector<std::shared_ptr<Sink>> create_sinks(const std::vector<config::SinkConfig>& configs) {
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.reserve(configs.size());
  for (const auto& config : configs) {
    sinks.push_back(std::visit(
        [](const auto& kind) -> std::shared_ptr<Sink> {
          using Kind = std::decay_t<decltype(kind)>;
          // A new alternative in SinkConfig's kind stops this from compiling until it gets its own
          // branch.
          static_assert(std::is_same_v<Kind, config::SinkConfig::Webhook>, "unhandled sink kind");
          return WebhookSink::create(kind.url, kind.secret, kind.timeout);
        },
        config.kind));
  }
  return sinks;
}

}  // namespace pelorin::worker
