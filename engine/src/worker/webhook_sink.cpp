#include "worker/webhook_sink.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/masked_url.h"
#include "parser/message.h"
#include "worker/delivery_batch.h"
#include "worker/http_status.h"
#include "worker/json_message_body.h"
#include "worker/response_text.h"

namespace pelorin::worker {
namespace {

// A header value may hold visible ASCII, blanks and tabs; anything else (a line break above
// all) could smuggle further headers into the request.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

std::chrono::milliseconds from_seconds(std::uint64_t seconds) {
  // Far beyond any sensible time-out, and still clear of overflow in milliseconds.
  constexpr std::uint64_t kMaxSeconds = 1'000'000'000'000ULL;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) *
                                   1000);
}

}  // namespace

WebhookSink::WebhookSink(std::string url, std::optional<std::string> secret,
                         std::chrono::milliseconds timeout)
    : url_(std::move(url)), secret_(std::move(secret)), timeout_(timeout) {
  // Sets up the HTTP client library once, so a machine without it fails here and not at the
  // first message.
  with_context("Failed to create HTTP client", [] { DeliveryBatch probe; });
  headers_.push_back("Content-Type: application/json");
  if (secret_) {
    secret_usable_ = valid_header_value(*secret_);
    headers_.push_back("Authorization: Bearer " + *secret_);
  }
  logged_url_ = config::mask_url_credentials(url_);
}

std::shared_ptr<WebhookSink> WebhookSink::create(std::string url, std::optional<std::string> secret,
                                                 std::uint64_t timeout_seconds) {
  return std::make_shared<WebhookSink>(std::move(url), std::move(secret),
                                       from_seconds(timeout_seconds));
}

std::string WebhookSink::json_body(std::string_view message_text) {
  JsonMessageBody body{std::string(message_text)};
  std::string out(body.size(), '\0');
  out.resize(body.read(out.data(), out.size()));
  return out;
}

void WebhookSink::add_to(DeliveryBatch& batch, std::size_t slot,
                         const parser::Message& message) const {
  if (!secret_usable_) {
    batch.fail(slot, "Webhook secret is not a valid HTTP header value");
    return;
  }
  HttpPost post;
  post.url = url_;
  post.headers = headers_;
  post.body = std::make_unique<JsonMessageBody>(message.to_string_with_delimiter("\r"));
  post.timeout = timeout_;
  // Room for a secret that straddles the cut, so it can still be found and masked.
  post.max_body = kMaxErrorBodyBytes + (secret_ ? secret_->size() : 0) + 4;
  post.finish = [this](const HttpResponse& response) -> std::optional<std::string> {
    if (response.status == 0) return "Webhook request failed: " + response.error;
    if (response.status >= 200 && response.status <= 299) {
      log::logger(log::Target::Sinks).debug("Webhook delivery successful to {}", logged_url_);
      return std::nullopt;
    }
    // A body that could not be read whole counts as empty.
    std::string body;
    if (response.error.empty()) {
      body = decode_body(response.body, response.content_type, response.body_cut);
      // Some receivers echo the request back; the secret must not reach last_error or the log.
      if (secret_) replace_all(body, *secret_, "***");
      body = std::string(cut_utf8(body, kMaxErrorBodyBytes));
    }
    return "HTTP " + status_text(response.status) + " from webhook: " + body;
  };
  batch.post(slot, std::move(post));
}

}  // namespace pelorin::worker
