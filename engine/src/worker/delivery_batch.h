#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::worker {

// What came back for one HTTP request.
struct HttpResponse {
  // The final status; 0 when the request failed before one arrived.
  long status = 0;
  // The start of the response body, at most HttpPost::max_body bytes of it.
  std::string body;
  bool body_cut = false;
  // The client's error text: why the request failed, or why the body could not be read whole.
  std::string error;
  // The value of the Content-Type header, empty when there was none.
  std::string content_type;
};

// A request body that is written as it is sent, so that a large one is never held whole.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The whole length in bytes.
  virtual std::size_t size() const = 0;
  // Writes the next bytes into `out` (at most `room`) and says how many; never throws.
  virtual std::size_t read(char* out, std::size_t room) = 0;
  // Starts again from the first byte: a request on a kept connection that turns out to be
  // closed is sent again on a new one.
  virtual void rewind() = 0;
};

// An HTTP POST for a batch to send together with the others.
struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::unique_ptr<HttpBody> body;    // none: an empty body
  // For the whole request, from connecting to the end of the response.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // How much of the response body to keep; the rest is read and dropped, so the connection
  // stays usable.
  std::size_t max_body = 4096;
  // Turns what came back into the delivery's outcome: nothing for success, or the error text.
  std::function<std::optional<std::string>(const HttpResponse&)> finish;
};

// The outcome of one entry of a batch.
struct DeliveryOutcome {
  std::optional<std::string> error;     // the failure's text; nothing on success
  std::chrono::nanoseconds elapsed{0};  // from the start of the batch's sending to this outcome
};

// Runs the deliveries of one message to several sinks together, on the calling thread. A
// worker keeps one batch for its whole life, so the HTTP connections it opens stay alive
// (kept in the batch) for the next message. Redirects are never followed. Not thread-safe: one
// batch per thread.
class DeliveryBatch {
 public:
  DeliveryBatch();
  ~DeliveryBatch();
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;

  // Starts a batch with entries 0 to slots - 1, each waiting for its outcome.
  void begin(std::size_t slots);
  // An entry whose outcome is known at once: nullptr for success, or the exception that
  // ended it (its text becomes the outcome's error).
  void complete(std::size_t slot, std::exception_ptr outcome);
  void fail(std::size_t slot, std::string error);
  // An entry whose outcome is that of an HTTP POST.
  void post(std::size_t slot, HttpPost request);
  // Sends every request at once and waits until all have finished. Entry i of the result is
  // that of entry i; an entry that was never given an outcome counts as failed.
  std::vector<DeliveryOutcome> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::worker
