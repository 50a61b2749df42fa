#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/sink.h"

namespace pelorin::worker {

// Posts each message as JSON to an HTTP endpoint:
//   {"direction":"inbound","message":"MSH|...\rPID|..."}
// with "Content-Type: application/json" and, when a secret is set, "Authorization: Bearer
// {secret}". Any 2xx answer is success. Any other answer fails with
// "HTTP {status} {reason} from webhook: {body}" (the body cut to 4 KiB); a request that gets no
// answer fails with the HTTP client's error. Redirects are not followed. The secret never
// appears in a log line or an error text.
class WebhookSink : public Sink {
 public:
  // `timeout` covers each whole request. Fails with "Failed to create HTTP client" when the
  // HTTP client cannot be set up. The URL is not checked here: a bad one fails every delivery.
  WebhookSink(std::string url, std::optional<std::string> secret,
              std::chrono::milliseconds timeout);
  // The same with the timeout in whole seconds, as the configuration gives it.
  static std::shared_ptr<WebhookSink> create(std::string url, std::optional<std::string> secret,
                                             std::uint64_t timeout_seconds);

  const std::string& url() const { return url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  std::string_view type() const override { return "webhook"; }
  void add_to(DeliveryBatch& batch, std::size_t slot,
              const parser::Message& message) const override;

  // The request body for a message's text form.
  static std::string json_body(std::string_view message_text);

 private:
  std::string url_;
  std::optional<std::string> secret_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> headers_;
  bool secret_usable_ = true;
  std::string logged_url_;  // the URL with its credentials masked
};

}  // namespace pelorin::worker
