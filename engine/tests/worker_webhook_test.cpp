#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "parser/message.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "worker/delivery_batch.h"
#include "worker/http_status.h"
#include "worker/json_message_body.h"
#include "worker/webhook_sink.h"

namespace pelorin::worker {
namespace {

using namespace std::chrono_literals;
using testing::HttpReceiver;
using testing::HttpReply;
using testing::HttpRequest;

const std::string kThreeSegments =
    "MSH|^~\\&|SEND|SFAC|RECV|RFAC|20250203090507||ADT^A01^ADT_A01|MSG001|P|2.5\r"
    "PID|1||123^^^HOSP^MR||DOE^JOHN\r"
    "PV1|1|I|W^101^1";

parser::Message sample() {
  return parser::Message::parse(kThreeSegments);
}

std::string repeat_text(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::shared_ptr<WebhookSink> sink_for(const HttpReceiver& receiver,
                                      std::optional<std::string> secret = std::nullopt,
                                      std::chrono::milliseconds timeout = 5s) {
  return std::make_shared<WebhookSink>(receiver.url(), std::move(secret), timeout);
}

// The error text of one delivery, or "ok" when it succeeded.
std::string outcome(const Sink& sink, const parser::Message& message) {
  DeliveryBatch batch;
  batch.begin(1);
  sink.add_to(batch, 0, message);
  auto error = batch.finish().front().error;
  return error ? *error : "ok";
}

TEST(WebhookSinkTest, PostsTheMessageAsJsonWithItsHeaders) {
  HttpReceiver receiver;
  auto sink = sink_for(receiver, "s3cret");
  EXPECT_EQ(outcome(*sink, sample()), "ok");

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/webhook");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body,
            "{\"direction\":\"inbound\",\"message\":"
            "\"MSH|^~\\\\&|SEND|SFAC|RECV|RFAC|20250203090507||ADT^A01^ADT_A01|MSG001|P|2.5\\r"
            "PID|1||123^^^HOSP^MR||DOE^JOHN\\r"
            "PV1|1|I|W^101^1\"}");
}

TEST(WebhookSinkTest, SendsNoAuthorizationWithoutSecret) {
  HttpReceiver receiver;
  EXPECT_EQ(outcome(*sink_for(receiver), sample()), "ok");
  ASSERT_EQ(receiver.request_count(), 1u);
  EXPECT_FALSE(receiver.requests()[0].header("Authorization"));
}

TEST(WebhookSinkTest, JsonBodyEscapesTextAndKeepsUtf8) {
  EXPECT_EQ(WebhookSink::json_body("A\rB\"C\\D\tÄ"),
            "{\"direction\":\"inbound\",\"message\":\"A\\rB\\\"C\\\\D\\tÄ\"}");
  // Bytes that are not UTF-8 cannot make the body invalid JSON.
  EXPECT_EQ(WebhookSink::json_body("A\xFF"),
            "{\"direction\":\"inbound\",\"message\":\"A\xEF\xBF\xBD\"}");
}

// The body is written as it is sent, byte for byte what the JSON library writes for the text,
// also when the client reads it in small pieces and starts it again.
TEST(WebhookSinkTest, JsonBodyIsWhatTheJsonLibraryWritesReadInAnyPieces) {
  std::vector<std::string> texts = {"",
                                    "MSH|^~\\&|A\rPID|1",
                                    "\x7f\"\\/ Ä✓🚀",
                                    "\xff",
                                    "\xc3",
                                    "a\xc3(b",
                                    "\xe2\x9c",
                                    "\xe0\x80\x80",
                                    "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80",
                                    "\xf0\x9f\x9a",
                                    "\x80\x80z"};
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls += static_cast<char>(b);
  texts.push_back(controls);
  std::uint32_t seed = 7;
  for (int n = 0; n < 200; ++n) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const auto b = static_cast<unsigned char>(seed >> 24);
      // Mostly the bytes that begin or continue UTF-8 sequences and controls.
      bytes += static_cast<char>(b < 0x40 ? b & 0x1F : b < 0x60 ? 'a' : b);
    }
    texts.push_back(bytes);
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string expected =
        R"({"direction":"inbound","message":)" +
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    EXPECT_EQ(WebhookSink::json_body(text), expected);

    JsonMessageBody body(text);
    EXPECT_EQ(body.size(), expected.size());
    for (std::size_t piece : {1, 5, 64}) {
      std::string read(expected.size() / 2, '\0');
      read.resize(body.read(read.data(), read.size()));
      body.rewind();
      read.clear();
      std::string chunk(piece, '\0');
      while (std::size_t got = body.read(chunk.data(), chunk.size())) read.append(chunk, 0, got);
      EXPECT_EQ(read, expected) << piece;
      body.rewind();
    }
  }
}

TEST(WebhookSinkTest, AnswersDecideTheOutcome) {
  struct Case {
    HttpReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {HttpReply(200, "fine"), "ok"},
      {HttpReply(201), "ok"},
      {HttpReply(204), "ok"},
      {HttpReply(299), "ok"},
      {HttpReply(404, "nope"), "HTTP 404 Not Found from webhook: nope"},
      {HttpReply(503, "busy"), "HTTP 503 Service Unavailable from webhook: busy"},
      {HttpReply(599, "odd"), "HTTP 599 <unknown status code> from webhook: odd"},
      // A body that cannot be read whole (the connection drops midway) counts as empty.
      {HttpReply::raw_bytes(
           "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial"),
       "HTTP 500 Internal Server Error from webhook: "},
      // Redirects are not followed: the POST is not turned into a GET elsewhere.
      {HttpReply(301, "moved").header("Location", "/elsewhere"),
       "HTTP 301 Moved Permanently from webhook: moved"},
      {HttpReply(302).header("Location", "/elsewhere"), "HTTP 302 Found from webhook: "},
      {HttpReply(303).header("Location", "/elsewhere"), "HTTP 303 See Other from webhook: "},
      // The body is decoded by the charset the answer declares.
      {HttpReply(400, "caf\xE9").header("Content-Type", "text/plain; charset=ISO-8859-1"),
       "HTTP 400 Bad Request from webhook: café"},
      {HttpReply(400, "caf\xE9"), "HTTP 400 Bad Request from webhook: caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    HttpReceiver receiver;
    receiver.reply_with(c.reply);
    EXPECT_EQ(outcome(*sink_for(receiver), sample()), c.expected) << "status " << c.reply.status;
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u) << "status " << c.reply.status;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/webhook");
  }
}

TEST(WebhookSinkTest, TimeoutCoversTheWholeRequest) {
  HttpReceiver receiver;
  receiver.reply_with(HttpReply().after(30s));
  auto sink = sink_for(receiver, std::nullopt, 200ms);
  auto started = std::chrono::steady_clock::now();
  std::string error = outcome(*sink, sample());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(error.starts_with("Webhook request failed: ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST(WebhookSinkTest, RequestsThatGetNoAnswerFailWithTheClientError) {
  // Nothing listens on port 1; a file: address is refused rather than written to.
  for (const std::string url :
       {"http://127.0.0.1:1/hook", "not a url", "file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    WebhookSink sink(url, std::nullopt, 2s);
    std::string error = outcome(sink, sample());
    EXPECT_TRUE(error.starts_with("Webhook request failed: ")) << url << ": " << error;
    EXPECT_GT(error.size(), std::string("Webhook request failed: ").size()) << url;
  }
}

TEST(WebhookSinkTest, ErrorBodyIsCutTo4KiB) {
  HttpReceiver receiver;
  const std::string prefix = "HTTP 500 Internal Server Error from webhook: ";
  receiver.reply_with(HttpReply(500, std::string(100'000, 'x')));
  auto sink = sink_for(receiver);
  EXPECT_EQ(outcome(*sink, sample()), prefix + std::string(4096, 'x'));

  // A cut never splits a character: 2-byte characters stop at 4096 bytes exactly, 3-byte
  // ones one byte short of it.
  receiver.reply_with(HttpReply(500, repeat_text("é", 5000)));
  std::string error = outcome(*sink, sample());
  EXPECT_EQ(error, prefix + repeat_text("é", 2048));
  receiver.reply_with(HttpReply(500, repeat_text("€", 5000)));
  error = outcome(*sink, sample());
  EXPECT_EQ(error, prefix + repeat_text("€", 1365));

  // The connection stays usable after a long body was dropped.
  receiver.reply_with(HttpReply(204));
  EXPECT_EQ(outcome(*sink, sample()), "ok");
}

TEST(WebhookSinkTest, SecretNeverAppearsInErrorsOrLogs) {
  const std::string secret = "tok-9f8e7d6c5b4a";
  testing::LogCapture logs;
  HttpReceiver receiver;
  // A receiver that echoes the request back in its error answer.
  receiver.reply_with([](const HttpRequest& r) {
    std::string echo;
    for (const auto& [k, v] : r.headers) echo += k + ": " + v + "\n";
    return HttpReply(401, echo + r.body);
  });
  auto sink = sink_for(receiver, secret);
  std::string error = outcome(*sink, sample());
  EXPECT_TRUE(error.starts_with("HTTP 401 Unauthorized from webhook: ")) << error;
  EXPECT_NE(error.find("Authorization: Bearer ***"), std::string::npos) << error;
  EXPECT_EQ(error.find(secret), std::string::npos) << error;

  // A secret that would break the request's headers is refused without sending anything and
  // without showing it.
  const std::string smuggling = "abc\r\nX-Injected: yes";
  auto bad = sink_for(receiver, smuggling);
  error = outcome(*bad, sample());
  EXPECT_EQ(error, "Webhook secret is not a valid HTTP header value");
  EXPECT_EQ(receiver.request_count(), 1u);

  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
  }
}

TEST(WebhookSinkTest, LogsSuccessAtDebugWithoutUrlCredentials) {
  testing::LogCapture logs;
  HttpReceiver receiver;
  std::string url = "http://hook:pa55word@127.0.0.1:" + std::to_string(receiver.port()) +
                    "/in?access_token=t0ken&ward=3";
  WebhookSink sink(url, std::nullopt, 5s);
  EXPECT_EQ(outcome(sink, sample()), "ok");
  EXPECT_TRUE(
      logs.contains({"DEBUG pelorin::worker::sinks: Webhook delivery successful to "
                     "http://***@127.0.0.1:" +
                     std::to_string(receiver.port()) + "/in?access_token=***&ward=***"}));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("//hook"), std::string::npos);
    EXPECT_EQ(line.find("pa55word"), std::string::npos);
    EXPECT_EQ(line.find("t0ken"), std::string::npos);
  }
}

TEST(WebhookSinkTest, ConnectionIsKeptAliveAcrossMessages) {
  HttpReceiver receiver;
  auto sink = sink_for(receiver);
  DeliveryBatch batch;
  for (int i = 0; i < 5; ++i) {
    batch.begin(1);
    sink->add_to(batch, 0, sample());
    auto results = batch.finish();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].error);
  }
  EXPECT_EQ(receiver.request_count(), 5u);
  EXPECT_EQ(receiver.connection_count(), 1u);
}

// A kept connection that the receiver closed without answering is retried on a new one: the
// body, written as it is sent, is sent again whole.
TEST(WebhookSinkTest, BodyIsSentAgainWhenAKeptConnectionTurnsOutClosed) {
  HttpReceiver receiver;
  receiver.queue_reply(HttpReply(204));
  receiver.queue_reply(HttpReply::raw_bytes(""));
  auto sink = sink_for(receiver);
  const auto message =
      parser::Message::parse(kThreeSegments + "\rNTE|1||" + std::string(200000, 'x') + "\x01");
  DeliveryBatch batch;
  for (int i = 0; i < 2; ++i) {
    batch.begin(1);
    sink->add_to(batch, 0, message);
    EXPECT_EQ(batch.finish().front().error, std::nullopt);
  }
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, WebhookSink::json_body(message.to_hl7_string()));
  }
  EXPECT_EQ(requests[2].connection, 2u);
}

TEST(WebhookSinkTest, BatchSendsToAllSinksTogether) {
  // Each receiver holds its answer until the other one has its request too; deliveries made
  // one after another would time out on the first and fail.
  HttpReceiver first;
  HttpReceiver second;
  auto hold_until_both = [&](const HttpReceiver& other) {
    return [&other](const HttpRequest&) {
      return other.wait_for_requests(1, 5s) ? HttpReply(204) : HttpReply(500, "alone");
    };
  };
  first.reply_with(hold_until_both(second));
  second.reply_with(hold_until_both(first));
  std::vector<std::shared_ptr<Sink>> sinks = {sink_for(first), sink_for(second)};

  DeliveryBatch batch;
  batch.begin(3);
  sinks[0]->add_to(batch, 0, sample());
  sinks[1]->add_to(batch, 1, sample());
  batch.complete(2, std::make_exception_ptr(Error("not http")));
  auto results = batch.finish();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].error);
  EXPECT_FALSE(results[1].error);
  ASSERT_TRUE(results[2].error);
}

TEST(WebhookSinkTest, CreateTakesTimeoutInSeconds) {
  auto sink = WebhookSink::create("http://127.0.0.1:1/x", "s", 30);
  EXPECT_EQ(sink->url(), "http://127.0.0.1:1/x");
  EXPECT_EQ(sink->timeout(), 30s);
  EXPECT_EQ(WebhookSink::create("http://x/", std::nullopt, UINT64_MAX)->timeout().count() > 0,
            true);
}

TEST(HttpStatusTest, StandardReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(418), "418 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(302), "302 Found");
}

}  // namespace
}  // namespace pelorin::worker
