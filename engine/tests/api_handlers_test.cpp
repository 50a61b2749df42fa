// The REST handlers over real HTTP on loopback, against a real queue in a temporary directory.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/list_params.h"
#include "api/message_id.h"
#include "api_service_fixture.h"
#include "common/error.h"
#include "config/json_form.h"
#include "queue/record_json.h"
#include "queue/storage.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace pelorin::api {
namespace {

using queue::MessageState;
using testing::HttpClient;
using testing::HttpHeaders;
using testing::LogCapture;

// Every record these tests store comes from this one TCP peer; the handlers under test never look
// at the source beyond storing it.
const queue::MessageSource kPeer{queue::SourceType::Tcp, "127.0.0.1:40000"};
// The Content-Type that the 400 answers carry, as opposed to the JSON that successful answers
// carry.
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Builds a two-segment message, separated by carriage returns, whose control id and PID field both
// carry `n`; hl7(7) holds "MSG7" and ends "PID|1||7", so records stored with different numbers
// have different content.
std::string hl7(int n) {
  return "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20250203090507||ADT^A01|MSG" + std::to_string(n) +
         "|P|2.5\rPID|1||" + std::to_string(n);
}

// The cast to unsigned char keeps std::toupper away from negative char values, which it is not
// defined for.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Turns the hyphenated identifier into its 32-digit form, one of the forms the identifier parser
// accepts.
std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

class ApiHandlersTest : public testing::ApiServiceFixture {
 protected:
  // Returns the identifier the queue gives the stored record, which is the form the handlers
  // answer with.
  std::string enqueue(int n) { return queue_->enqueue_text(hl7(n), kPeer); }

  // Stores a record and brings it to `state` through the queue's own operations; no other
  // record may be waiting for delivery then.
  std::string enqueue_in(int n, MessageState state) {
    // Every state but Pending and Cancelled needs the record taken first, which is why no other
    // record may be waiting.
    auto id = enqueue(n);
    if (state == MessageState::Pending) return id;
    if (state == MessageState::Cancelled) {
      queue_->cancel(id);
      return id;
    }
    // dequeue takes the next eligible record, so an earlier Pending record would be taken instead;
    // the check catches that rather than marking a record that is not Processing.
    auto taken = queue_->dequeue();
    EXPECT_TRUE(taken && taken->id == id);
    if (state == MessageState::Completed) queue_->mark_complete(id);
    if (state == MessageState::Failed) {
      // The last attempt failed: the queue's own mark, with the record at its limit.
      auto record = *queue_->get(id);
      // With attempts one below the limit, the failure mark is the last one allowed; say
      // max_attempts is 5: attempts becomes 4 and the failure makes the record Failed rather than
      // Retrying, as the retry test asserts.
      record.attempts = record.max_attempts - 1;
      // Writes the changed attempt count straight to storage, since no queue operation sets it.
      queue_->storage().update(record);
      queue_->mark_failed(id, "refused");
    }
    return id;
  }
};

TEST_F(ApiHandlersTest, ReadyStatsAndConfigAnswerTheirRecords) {
  HttpClient client(port_);
  auto ready = client.get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.header("Content-Type"), "application/json");
  // The body is compared as text, so the key order of the readiness answer is fixed too.
  EXPECT_EQ(ready.body, R"({"status":"ready","checks":{"database":"ok","workers":"ok"}})");

  EXPECT_EQ(client.get("/api/stats").body,
            R"({"queue":{"pending":0,"processing":0,"retrying":0,"completed":0,"failed":0,)"
            R"("cancelled":0}})");
  // One Completed, one Cancelled and two Pending records give exactly the counts checked below.
  enqueue_in(1, MessageState::Completed);
  enqueue_in(2, MessageState::Cancelled);
  enqueue_in(3, MessageState::Pending);
  enqueue_in(4, MessageState::Pending);
  auto stats = client.get("/api/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("Content-Type"), "application/json");
  EXPECT_EQ(stats.body,
            R"({"queue":{"pending":2,"processing":0,"retrying":0,"completed":1,"failed":0,)"
            R"("cancelled":1}})");

  // HEAD: the same status and headers, no body.
  auto head = client.request("HEAD", "/api/stats");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length of the body GET would send, although it sends none.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(stats.body.size()));
  EXPECT_EQ(head.body, "");

  auto config = client.get("/api/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/json");
  // The served configuration is exactly the REST JSON form of the configuration the fixture
  // loaded.
  EXPECT_EQ(config.body, config::to_rest_json_text(*config_));
  auto sinks = nlohmann::json::parse(config.body).at("sinks");
  ASSERT_EQ(sinks.size(), 2u);
  // Each sink's secret is served as null, and the secret's text appears nowhere in the body.
  EXPECT_TRUE(sinks[0].at("secret").is_null());
  EXPECT_TRUE(sinks[1].at("secret").is_null());
  EXPECT_EQ(config.body.find("s3cret-token"), std::string::npos);
  // Nor the credentials inside a URL.
  EXPECT_EQ(sinks[0].at("url"), "http://***@127.0.0.1:9/hook?token=***&ward=***");
  EXPECT_EQ(config.body.find("hook-user"), std::string::npos);
  EXPECT_EQ(config.body.find("hook-pass"), std::string::npos);
  EXPECT_EQ(config.body.find("q-token"), std::string::npos);
}

TEST_F(ApiHandlersTest, ListMessagesPagesAndFiltersByTheQueryRules) {
  // 25 Pending records, 3 Completed, 2 Failed: 30 in all.
  for (int i = 0; i < 3; ++i) enqueue_in(100 + i, MessageState::Completed);
  for (int i = 0; i < 2; ++i) enqueue_in(200 + i, MessageState::Failed);
  std::vector<std::string> pending;
  for (int i = 0; i < 25; ++i) pending.push_back(enqueue(i));

  // `messages` is the size of the page, `total` the count of records matching the filter whatever
  // the page, and `limit` and `offset` the values the answer echoes.
  struct Case {
    std::string query;
    std::size_t messages;
    std::uint64_t total, limit, offset;
  };
  // Without parameters the limit is 100 and the offset 0; with 25 Pending records, offset 20 and
  // limit 20 leave a page of 5, and an offset past the end gives an empty page with the total
  // still counted.
  const std::vector<Case> cases = {
      {"", 30, 30, 100, 0},
      {"?limit=20", 20, 30, 20, 0},
      {"?state=pending&limit=20", 20, 25, 20, 0},
      {"?state=pending&limit=20&offset=20", 5, 25, 20, 20},
      {"?state=completed", 3, 3, 100, 0},
      {"?state=failed", 2, 2, 100, 0},
      {"?state=cancelled", 0, 0, 100, 0},
      {"?limit=0", 0, 30, 0, 0},
      {"?offset=1000", 0, 30, 100, 1000},
      // No filter: a capitalised, empty, unknown or padded state.
      {"?state=Pending", 30, 30, 100, 0},
      {"?state=", 30, 30, 100, 0},
      {"?state=everything", 30, 30, 100, 0},
      {"?state=pending+", 30, 30, 100, 0},
      // Names and values are percent-decoded; "+" is a blank; other keys are ignored, also twice.
      {"?st%61te=complete%64&lim%69t=2", 2, 3, 2, 0},
      {"?foo=1&foo=2&&limit=1", 1, 30, 1, 0},
      // A limit above the cap is taken as the cap, and the answer says so.
      {"?limit=1000", 30, 30, 1000, 0},
      {"?limit=1001", 30, 30, 1000, 0},
      {"?limit=18446744073709551615", 30, 30, 1000, 0},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto response = client.get("/api/messages" + c.query);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    // ordered_json keeps the keys in the order the server wrote them, so the key order can be
    // checked.
    auto body = nlohmann::ordered_json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"messages", "total", "limit", "offset"}));
    EXPECT_EQ(body.at("messages").size(), c.messages);
    EXPECT_EQ(body.at("total"), c.total);
    EXPECT_EQ(body.at("limit"), c.limit);
    EXPECT_EQ(body.at("offset"), c.offset);
  }

  SCOPED_TRACE("records in their JSON form, newest first");
  // pending[24] was stored last, so it heads the newest-first list and pending[23] follows.
  auto page = nlohmann::ordered_json::parse(client.get("/api/messages?state=pending&limit=2").body);
  EXPECT_EQ(page.at("messages").at(0), queue::to_json(*queue_->get(pending[24])));
  EXPECT_EQ(page.at("messages").at(1), queue::to_json(*queue_->get(pending[23])));
}

// However large the limit asked for, one answer holds at most the cap's worth of records.
TEST_F(ApiHandlersTest, ListAnswersNoMoreRecordsThanTheCap) {
  // One record more than the cap, so an answer that honoured any limit above the cap would show
  // it.
  constexpr int kRecords = static_cast<int>(kMaxListLimit) + 1;
  std::promise<void> stored;
  std::atomic<int> left = kRecords;
  for (int i = 0; i < kRecords; ++i) {
    // Stores through the asynchronous path so the records need not be written one commit at a
    // time; the last callback to finish fulfils the promise.
    queue_->enqueue_async(hl7(i), kPeer, queue::Priority::Normal,
                          [&](std::string, std::exception_ptr error) {
                            EXPECT_FALSE(error);
                            if (--left == 0) stored.set_value();
                          });
  }
  // Waits at most 60 seconds for every record to be stored before querying.
  ASSERT_EQ(stored.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  HttpClient client(port_);
  auto body = nlohmann::json::parse(client.get("/api/messages?limit=5000").body);
  // The page stops at the cap, the echoed limit is the cap rather than the 5000 asked for, and the
  // total still counts every record.
  EXPECT_EQ(body.at("messages").size(), kMaxListLimit);
  EXPECT_EQ(body.at("limit"), kMaxListLimit);
  EXPECT_EQ(body.at("total"), kRecords);
}

TEST_F(ApiHandlersTest, AnInvalidQueryIsRefusedWith400) {
  // Every bad query gets a 400 whose body names the first failing field; a key with no "=" reads
  // as an empty value, a sign or a decimal point is an invalid digit, and duplicates are found
  // after percent-decoding, so "st%61te" counts as a second state.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=abc", "invalid value for `limit`: invalid digit found in string"},
      {"offset=-1", "invalid value for `offset`: invalid digit found in string"},
      {"offset=", "invalid value for `offset`: cannot parse integer from empty string"},
      {"limit", "invalid value for `limit`: cannot parse integer from empty string"},
      {"limit=+5", "invalid value for `limit`: invalid digit found in string"},
      {"limit=1.5", "invalid value for `limit`: invalid digit found in string"},
      {"limit=18446744073709551616",
       "invalid value for `limit`: number too large to fit in target type"},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"state=a&limit=1&st%61te=b", "duplicate field `state`"},
      {"offset=0&offset=0", "duplicate field `offset`"},
  };
  HttpClient client(port_);
  for (const auto& [query, reason] : cases) {
    SCOPED_TRACE(query);
    auto response = client.get("/api/messages?" + query);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("Content-Type"), kPlainText);
    EXPECT_EQ(response.body, "Failed to deserialize query string: " + reason);
  }
}

TEST(ListParamsTest, ReadsStateLimitAndOffset) {
  // "+" and "%20" both decode to a blank, and an unknown key is ignored even when its value holds
  // a bad escape.
  auto params = parse_list_params("state=a%20b+c&limit=7&offset=0&x=%zz");
  EXPECT_EQ(params.state, "a b c");
  EXPECT_EQ(params.limit, 7u);
  EXPECT_EQ(params.offset, 0u);
  // An empty query sets none of the three fields.
  auto none = parse_list_params("");
  EXPECT_FALSE(none.state || none.limit || none.offset);
  // An incomplete escape stays as it is.
  EXPECT_EQ(parse_list_params("state=%4").state, "%4");
  EXPECT_EQ(parse_list_params("state=100%").state, "100%");
}

TEST(MessageIdTest, AcceptsTheUsualFormsAndRefusesTheRest) {
  // Every accepted form must come back as this lowercase, hyphenated identifier.
  const std::string id = "0b6c3f2e-9a41-4d3b-8e6f-1a2b3c4d5e6f";
  for (const std::string& form :
       {id, upper(id), without_hyphens(id), upper(without_hyphens(id)), "{" + id + "}",
        "{" + upper(id) + "}", "urn:uuid:" + id, "URN:UUID:" + upper(id)}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(parse_message_id(form), id);
  }
  // Refused: empty, not a UUID, one digit short or long, a hyphen moved, a non-hex digit, the
  // wrong brackets, an unclosed brace, the URN prefix with the 32-digit form or with braces, and
  // non-ASCII bytes in the last place.
  for (const std::string& bad : std::vector<std::string>{
           std::string(), "not-a-uuid", id.substr(1), id + "0",
           "0b6c3f2e9-a41-4d3b-8e6f-1a2b3c4d5e6f", "0b6c3f2e-9a41-4d3b-8e6f-1a2b3c4d5e6g",
           "(" + id + ")", "{" + id, "urn:uuid:" + without_hyphens(id), "urn:uuid:{" + id + "}",
           "0b6c3f2e-9a41-4d3b-8e6f-1a2b3c4d5e6\xC3\xA9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_message_id(bad), Error);
  }
}

TEST_F(ApiHandlersTest, GetMessageAcceptsEveryIdentifierFormAndRefusesMalformedOnes) {
  auto id = enqueue(1);
  const std::string expected = queue::to_json_text(*queue_->get(id));
  HttpClient client(port_);
  // "%7B" and "%7D" are percent-encoded braces, so the path is decoded before the identifier is
  // parsed.
  for (const std::string& form : {id, upper(id), without_hyphens(id), "%7B" + id + "%7D",
                                  "{" + upper(id) + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    auto response = client.get("/api/messages/" + form);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, expected);
  }

  // A well-formed identifier that matches no record answers 404 with no body and no Content-Type.
  auto unknown = client.get("/api/messages/" + std::string("11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_FALSE(unknown.header("Content-Type"));

  // A malformed identifier is refused with 400 the same way by reading, cancelling and retrying.
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"DELETE", ""}, {"POST", "/retry"}}) {
    for (const std::string& bad : {std::string("nope"), id.substr(1), id + "0", "x" + id}) {
      SCOPED_TRACE(method + " " + bad);
      auto response = client.request(method, "/api/messages/" + bad + suffix);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.header("Content-Type"), kPlainText);
      EXPECT_TRUE(response.body.starts_with("Invalid URL: ")) << response.body;
    }
  }
  // None of the refused requests changed the stored record.
  EXPECT_EQ(queue_->get(id)->state, MessageState::Pending);
}

TEST_F(ApiHandlersTest, RetryAndCancelChangeTheRecordFromAnyState) {
  auto completed = enqueue_in(1, MessageState::Completed);
  auto failed = enqueue_in(2, MessageState::Failed);
  ASSERT_EQ(queue_->get(failed)->state, MessageState::Failed);
  HttpClient client(port_);

  // Retry answers the identifier in its stored form, whatever form the path used.
  auto retry = client.request("POST", "/api/messages/" + upper(completed) + "/retry");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.header("Content-Type"), "application/json");
  EXPECT_EQ(retry.body, R"({"id":")" + completed +
                            R"(","state":"pending","message":"Message queued for retry"})");
  auto record = queue_->get(completed);
  EXPECT_EQ(record->state, MessageState::Pending);
  // Retry starts the record afresh, with its attempt count back at zero.
  EXPECT_EQ(record->attempts, 0u);
  // It is taken for delivery again.
  EXPECT_EQ(queue_->dequeue()->id, completed);

  auto retried_failure = client.request("POST", "/api/messages/" + failed + "/retry");
  EXPECT_EQ(retried_failure.status, 200);
  record = queue_->get(failed);
  EXPECT_EQ(record->state, MessageState::Pending);
  EXPECT_EQ(record->attempts, 0u);
  // Retrying a failed record also drops its last error and its next retry time.
  EXPECT_FALSE(record->last_error);
  EXPECT_FALSE(record->next_retry);

  for (const auto& id : {completed, failed}) {
    // Cancel works from Pending and from Failed alike, here addressed by the 32-digit form.
    auto cancel = client.request("DELETE", "/api/messages/" + without_hyphens(id));
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body,
              R"({"id":")" + id + R"(","state":"cancelled","message":"Message cancelled"})");
    EXPECT_EQ(queue_->get(id)->state, MessageState::Cancelled);
  }
}

TEST_F(ApiHandlersTest, RetryAndCancelOfAnUnknownIdentifierAnswer404AndChangeNothing) {
  auto kept = enqueue(1);
  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  LogCapture logs;
  HttpClient client(port_);
  // The uppercase path still logs the identifier in its stored lowercase form, as the log checks
  // below expect.
  auto retry = client.request("POST", "/api/messages/" + upper(unknown) + "/retry");
  EXPECT_EQ(retry.status, 404);
  EXPECT_EQ(retry.body, "");
  auto cancel = client.request("DELETE", "/api/messages/" + unknown);
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.body, "");
  EXPECT_TRUE(logs.contains(
      {"ERROR", "pelorin::api::handlers",
       "Failed to retry message " + unknown + ": Message " + unknown + " not found"}));
  EXPECT_TRUE(logs.contains(
      {"ERROR", "pelorin::api::handlers",
       "Failed to cancel message " + unknown + ": Message " + unknown + " not found"}));
  // The unknown identifier changed nothing: the one stored record remains, still Pending.
  EXPECT_EQ(queue_->count(std::nullopt), 1u);
  EXPECT_EQ(queue_->get(kept)->state, MessageState::Pending);
}

TEST_F(ApiHandlersTest, ClearRemovesEveryRecordAndCountsThem) {
  HttpClient client(port_);
  auto empty = client.request("POST", "/api/messages/clear");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, R"({"cleared":0,"message":"Successfully cleared 0 messages from queue"})");

  // One Completed and three Pending records: clear counts and removes records in every state, 4
  // here.
  enqueue_in(3, MessageState::Completed);
  for (int i = 0; i < 3; ++i) enqueue(i);
  auto cleared = client.request("POST", "/api/messages/clear");
  EXPECT_EQ(cleared.body,
            R"({"cleared":4,"message":"Successfully cleared 4 messages from queue"})");
  EXPECT_EQ(queue_->count(std::nullopt), 0u);

  // The literal path wins over the identifier: other methods get 405, not a record lookup.
  for (const std::string method : {"GET", "DELETE"}) {
    auto response = client.request(method, "/api/messages/clear");
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.header("Allow"), "POST");
  }
  // POST on a record path is not a route, and the Allow header lists the record path's methods.
  auto post_one = client.request("POST", "/api/messages/" + enqueue(9));
  EXPECT_EQ(post_one.status, 405);
  EXPECT_EQ(post_one.header("Allow"), "GET, HEAD, DELETE");
}

TEST_F(ApiHandlersTest, OnlyTrustedPagesMayClearTheQueue) {
  enqueue(1);
  HttpClient client(port_);
  // A foreign origin, the "null" origin and a host that only begins with "localhost" are all
  // refused with 403 and no cross-origin header.
  for (const std::string origin :
       {"https://evil.example", "null", "http://localhost.evil.example"}) {
    SCOPED_TRACE(origin);
    auto refused = client.request("POST", "/api/messages/clear", {{"Origin", origin}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
  }
  // A Host header naming another host is refused as well, with no Origin header at all.
  auto rebinding =
      client.request("POST", "/api/messages/clear", {{"Host", "attacker.example:7888"}});
  EXPECT_EQ(rebinding.status, 403);
  // The refused requests cleared nothing: the one record is still stored.
  EXPECT_EQ(queue_->count(std::nullopt), 1u);

  // Reading stays open to any page, but only trusted pages get the cross-origin headers.
  auto foreign_read = client.get("/api/stats", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign_read.status, 200);
  EXPECT_FALSE(foreign_read.header("Access-Control-Allow-Origin"));

  // These two origins are echoed back in the cross-origin header.
  for (const std::string origin : {"pelorin://app", "http://localhost:1420"}) {
    SCOPED_TRACE(origin);
    auto stats = client.get("/api/stats", {{"Origin", origin}});
    EXPECT_EQ(stats.header("Access-Control-Allow-Origin"), origin);
  }
  // Clearing from an allowed origin succeeds and echoes the origin.
  auto allowed =
      client.request("POST", "/api/messages/clear", {{"Origin", "http://localhost:1420"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:1420");
  EXPECT_EQ(queue_->count(std::nullopt), 0u);
}

// Takes every reader slot of the queue's database from a child process, as another program
// holding the file open could: until released, every read of the queue fails.
class ReaderSlotsTaken {
 public:
  // Runs in a forked child because LMDB's reader table lives in the shared lock file, so slots a
  // child holds are lost to this process as well.
  explicit ReaderSlotsTaken(const std::filesystem::path& file) {
    int ready[2];
    int release[2];
    // `ready` carries one status byte from child to parent; `release` stays open until the parent
    // wants the slots back.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // 'e' reports that the table was not filled: the file did not open or a transaction failed
      // for another reason than a full table.
      char status = 'e';
      MDB_env* env = nullptr;
      std::vector<MDB_txn*> readers;
      if (mdb_env_create(&env) == 0 && mdb_env_set_maxdbs(env, 16) == 0 &&
          mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600) == 0) {
        for (;;) {
          MDB_txn* txn = nullptr;
          int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
          // Only a full reader table turns the status to 'f'; any failure ends the loop.
          if (rc == MDB_READERS_FULL) status = 'f';
          if (rc != 0) break;
          readers.push_back(txn);
        }
      }
      (void)!::write(ready[1], &status, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // ends when the parent closes its end
      // Gives every slot back before the child exits, so the parent's reads work again.
      for (auto* txn : readers) mdb_txn_abort(txn);
      if (env) mdb_env_close(env);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps only the write end of `release`; closing it is what frees the child.
    release_ = release[1];
    char status = 0;
    // A child that exits without writing gives a short read, status 0 and so `full()` false.
    if (::read(ready[0], &status, 1) != 1) status = 0;
    ::close(ready[0]);
    full_ = status == 'f';
  }
  // Closing first lets the child release its slots and exit; waitpid then reaps it, so the slots
  // are free once the object is gone.
  ~ReaderSlotsTaken() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool full() const { return full_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool full_ = false;
};

TEST_F(ApiHandlersTest, ReadyzAnswers503WhileTheDatabaseCannotBeRead) {
  enqueue(1);
  HttpClient client(port_);
  {
    LogCapture logs;
    ReaderSlotsTaken taken(queue_->storage().path());
    // The checks below mean nothing unless the child really filled the reader table, so the test
    // stops here otherwise.
    ASSERT_TRUE(taken.full());
    auto ready = client.get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.header("Content-Type"), "application/json");
    auto body = nlohmann::ordered_json::parse(ready.body);
    EXPECT_EQ(body.at("status"), "not ready");
    // Only the database check fails; the workers still count as ready.
    EXPECT_EQ(body.at("checks").at("workers"), "ok");
    EXPECT_TRUE(body.at("checks")
                    .at("database")
                    .get<std::string>()
                    .starts_with("error: Failed to begin queue read transaction"))
        << ready.body;
    EXPECT_TRUE(logs.contains({"ERROR", "Readiness check failed: database: "}));

    // The handlers that read answer a bare 500 and log why.
    for (const std::string target : {"/api/stats", "/api/messages"}) {
      auto failed = client.get(target);
      EXPECT_EQ(failed.status, 500) << target;
      EXPECT_EQ(failed.body, "");
    }
    EXPECT_TRUE(logs.contains({"ERROR", "pelorin::api::handlers",
                               "Failed to get stats: Failed to begin queue read transaction"}));
    EXPECT_TRUE(logs.contains({"ERROR", "pelorin::api::handlers",
                               "Failed to list messages: Failed to begin queue read transaction"}));
  }
  // Leaving the scope frees the reader slots, and readiness and stats answer 200 again.
  EXPECT_EQ(client.get("/readyz").status, 200);
  EXPECT_EQ(client.get("/api/stats").status, 200);
}

}  // namespace
}  // namespace pelorin::api
