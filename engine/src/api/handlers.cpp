/*
 * Implements the REST route handlers. Each takes the shared ApiState and the request, calls the
 * message queue, and turns the result into a JSON or plain-text response. Queue exceptions are
 * logged and mapped to 500, or to 404 for an unknown identifier on retry or cancel, and to 503 for
 * readiness. route_handlers binds the state into each handler as a closure. The metrics handler
 * uses no state and records its own request metrics.
 */
#include "api/handlers.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/list_params.h"
#include "api/message_id.h"
#include "api/models.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "config/json_form.h"
#include "metrics/metrics.h"
#include "metrics/text_format.h"
#include "queue/message_queue.h"
#include "queue/record_json.h"

namespace pelorin::api {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Matches the state labels exactly; anything else lists every record.
std::optional<queue::MessageState> state_filter(const std::optional<std::string>& state) {
  if (!state) return std::nullopt;
  return queue::state_from_label(*state);
}

// The identifier of the request's path, or the 400 answer for a malformed one.
struct IdOrRefusal {
  std::string id;
  std::optional<Response> refusal;
};

// A missing id parameter is parsed as an empty string. Only pelorin::Error becomes the 400 answer;
// any other exception leaves this function.
IdOrRefusal message_id(const Request& request) {
  try {
    return {parse_message_id(request.param("id").value_or("")), std::nullopt};
  } catch (const Error& e) {
    return {{},
            text_response(400, std::string(kPlainText), "Invalid URL: " + std::string(e.what()))};
  }
}

// Retry and cancel of an unknown identifier answer 404; any other failure is the server's.
Response operator_action_failed(std::string_view what, const std::string& id,
                                const std::exception& e) {
  log::logger(log::Target::Handlers).error("Failed to {} message {}: {}", what, id, e.what());
  // kind_of decides between 404 and 500 from the exception, so every failure is logged whichever
  // status it gets.
  return status_response(kind_of(e) == ErrorKind::NotFound ? 404 : 500);
}

}  // namespace

Response ready(const ApiState& state, const Request&) {
  // Readiness is probed by counting all records. "workers" is always reported ok here, and a
  // database failure puts its text in the 503 body.
  try {
    (void)state.queue->count(std::nullopt);
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Readiness check failed: database: {}", e.what());
    return json_response(
        ready_response("not ready",
                       {{"database", std::string("error: ") + e.what()}, {"workers", "ok"}}),
        503);
  }
  return json_response(ready_response("ready", {{"database", "ok"}, {"workers", "ok"}}));
}

Response list_messages(const ApiState& state, const Request& request) {
  ListMessagesParams params;
  try {
    // Only pelorin::Error from parsing becomes a 400 answer.
    params = parse_list_params(request.query);
  } catch (const Error& e) {
    return text_response(400, std::string(kPlainText),
                         "Failed to deserialize query string: " + std::string(e.what()));
  }
  auto filter = state_filter(params.state);
  // One request must not make us hold hundreds of megabytes of records; the answer's `limit`
  // says what was used.
  std::uint64_t limit = std::min(params.limit.value_or(100), kMaxListLimit);
  std::uint64_t offset = params.offset.value_or(0);
  try {
    auto page = state.queue->list(filter, limit, offset);
    // The total comes from a second call with the same filter, made after the page is read.
    auto total = state.queue->count(filter);
    return json_text_response(list_messages_body(std::move(page), total, limit, offset));
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Failed to list messages: {}", e.what());
    return status_response(500);
  }
}

Response clear_messages(const ApiState& state, const Request&) {
  try {
    return json_response(clear_messages_response(state.queue->clear()));
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Failed to clear messages: {}", e.what());
    return status_response(500);
  }
}

Response get_message(const ApiState& state, const Request& request) {
  auto [id, refusal] = message_id(request);
  if (refusal) return std::move(*refusal);
  try {
    auto record = state.queue->get(id);
    if (!record) return status_response(404);
    // An absent record answers 404 while a thrown one answers 500.
    return json_text_response({queue::to_json_text(std::move(*record))});
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Failed to get message {}: {}", id, e.what());
    return status_response(500);
  }
}

Response retry_message(const ApiState& state, const Request& request) {
  auto [id, refusal] = message_id(request);
  if (refusal) return std::move(*refusal);
  try {
    state.queue->reset_for_retry(id);
  } catch (const std::exception& e) {
    return operator_action_failed("retry", id, e);
  }
  // The state in the answer is the Pending label set by this handler, not read back from the
  // queue.
  return json_response(
      message_action_response(id, label(queue::MessageState::Pending), "Message queued for retry"));
}

Response cancel_message(const ApiState& state, const Request& request) {
  auto [id, refusal] = message_id(request);
  if (refusal) return std::move(*refusal);
  try {
    state.queue->cancel(id);
  } catch (const std::exception& e) {
    return operator_action_failed("cancel", id, e);
  }
  return json_response(
      message_action_response(id, label(queue::MessageState::Cancelled), "Message cancelled"));
}

Response get_stats(const ApiState& state, const Request&) {
  try {
    return json_response(stats_response(state.queue->stats()));
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Failed to get stats: {}", e.what());
    return status_response(500);
  }
}

Response get_config(const ApiState& state, const Request&) {
  // Not wrapped in try; the configuration is fixed for the engine's run.
  return json_text_response({config::to_rest_json_text(*state.config)});
}

Response prometheus_metrics(const Request& request) {
  // Timing starts before collection, so the recorded duration includes it.
  auto start = std::chrono::steady_clock::now();
  std::string text;
  try {
    text = metrics::collect_metrics();
  } catch (const std::exception& e) {
    log::logger(log::Target::Handlers).error("Failed to collect metrics: {}", e.what());
    return status_response(500);
  }
  auto method = method_name(request.method);
  // The /metrics request records itself only on success; the 500 path above records nothing here.
  metrics::record_http_request("/metrics", method, 200);
  metrics::record_http_request_duration("/metrics", method,
                                        std::chrono::steady_clock::now() - start);
  return text_response(200, std::string(metrics::kTextContentType), std::move(text));
}

RouteHandlers route_handlers(ApiState state) {
  // The outer lambda holds state by reference only while route_handlers runs; each returned
  // handler keeps its own copy, which is two shared pointers.
  auto bind = [&state](Response (*handler)(const ApiState&, const Request&)) -> Handler {
    return [state, handler](const Request& request) { return handler(state, request); };
  };
  RouteHandlers handlers;
  handlers.ready = bind(ready);
  handlers.list_messages = bind(list_messages);
  handlers.clear_messages = bind(clear_messages);
  handlers.get_message = bind(get_message);
  handlers.retry_message = bind(retry_message);
  handlers.cancel_message = bind(cancel_message);
  handlers.get_stats = bind(get_stats);
  handlers.get_config = bind(get_config);
  // The metrics handler takes no state, so it is assigned directly without bind.
  handlers.prometheus_metrics = prometheus_metrics;
  return handlers;
}

}  // namespace pelorin::api
