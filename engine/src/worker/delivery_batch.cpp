/*
 * Sends a batch of HTTP POSTs at the same time through one libcurl multi handle and keeps one
 * outcome per slot. begin sizes the outcome list, complete, fail and post fill slots or queue
 * transfers, and finish runs every queued transfer on the calling thread and returns the outcomes
 * in slot order. A slot keeps only its first outcome, so a later settle for the same slot is
 * ignored. After each transfer its easy handle goes to an idle list for reuse, and the multi
 * handle, with its connection cache, lasts as long as the DeliveryBatch.
 */
#include "worker/delivery_batch.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>

#include "common/error.h"

namespace pelorin::worker {
namespace {

// If curl_global_init fails, the exception leaves the once_flag unset, so a later batch tries the
// initialisation again.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("Cannot initialise libcurl");
  });
}

// Enough for every sink of a message plus their spare connections.
constexpr long kMaxKeptConnections = 64;

}  // namespace

struct DeliveryBatch::Impl {
  // Held by unique_ptr so that its address, which libcurl keeps as private and callback data,
  // stays fixed while the transfers vector grows.
  struct Transfer {
    std::size_t slot = 0;
    HttpPost request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpResponse response;
    // Zeroed so that an empty first byte in done means libcurl wrote no text.
    char error_buffer[CURL_ERROR_SIZE] = {};
  };

  CURLM* multi = nullptr;
  std::vector<CURL*> idle;  // easy handles kept for the next batch
  std::vector<std::optional<DeliveryOutcome>> outcomes;
  std::chrono::steady_clock::time_point started;
  std::vector<std::unique_ptr<Transfer>> transfers;

  Impl() {
    init_curl_once();
    multi = curl_multi_init();
    if (multi == nullptr) throw Error("Failed to create HTTP client");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
  }

  ~Impl() {
    for (auto& t : transfers) release(*t);
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // Keeps at most max_body bytes but always reports the whole chunk as taken, because a smaller
  // return would make libcurl abort the transfer. With max_body 4096 and 4000 bytes kept, a
  // 200-byte chunk adds 96 bytes and sets body_cut.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    std::size_t room = t.request.max_body - std::min(t.request.max_body, t.response.body.size());
    if (bytes > room) t.response.body_cut = true;
    t.response.body.append(data, std::min(bytes, room));
    return bytes;
  }

  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->request.body->read(data, size * count);
  }

  // The client starts a body again only from its first byte.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Transfer*>(user)->request.body->rewind();
    return CURL_SEEKFUNC_OK;
  }

  // curl_easy_reset clears every option of the previous transfer, so start has to set all of them
  // again.
  CURL* take_easy() {
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      curl_easy_reset(easy);
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw Error("Failed to create HTTP client");
    return easy;
  }

  // The header list is built before a handle is taken; if anything throws, run calls release,
  // which frees whatever part of the list exists.
  void start(Transfer& t) {
    for (const auto& header : t.request.headers) {
      curl_slist* next = curl_slist_append(t.headers, header.c_str());
      if (next == nullptr) throw std::bad_alloc();
      t.headers = next;
    }
    // A large body must not wait for an interim "100 Continue" that the receiver may never send.
    curl_slist* next = curl_slist_append(t.headers, "Expect:");
    if (next == nullptr) throw std::bad_alloc();
    t.headers = next;

    t.easy = take_easy();
    // A zero or negative timeout becomes 1 ms, because libcurl reads 0 as no timeout at all;
    // values too large for a long are capped at LONG_MAX.
    long timeout_ms = static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(t.request.timeout.count(), 1, LONG_MAX));
    CURL* e = t.easy;
    // Lets drain find the Transfer again from the finished easy handle.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    // Only web addresses: a file: or other scheme is refused rather than written to.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would turn the POST into a GET and could look like success with nothing
    // delivered, so a 3xx answer stays the outcome.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The length is set up front and the bytes are pulled through on_read; on_seek lets libcurl
    // rewind and send the body again.
    if (t.request.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body->size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    } else {
      // Without a body, empty post fields keep libcurl from falling back to its default read
      // function.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps libcurl from using signals for timeouts, which would disturb the other threads of the
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) throw Error("Cannot start HTTP request");
  }

  // Detaches the transfer's handle and keeps it for reuse; its connection stays in the cache.
  void release(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      // The header list is freed next and the error buffer belongs to this Transfer, so the kept
      // handle must stop pointing at either.
      curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
      idle.push_back(t.easy);
      t.easy = nullptr;
    }
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  // The first outcome for a slot wins; a slot out of range or already settled is ignored. Elapsed
  // time counts from started.
  void settle(std::size_t slot, std::optional<std::string> error) {
    if (slot >= outcomes.size() || outcomes[slot]) return;
    outcomes[slot] = DeliveryOutcome{std::move(error), std::chrono::steady_clock::now() - started};
  }

  // A status below 200, such as only an interim 1xx or no answer at all, is recorded as 0. The
  // content type is copied before release, while the handle that owns the text is still attached.
  void done(Transfer& t, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &content_type);
    HttpResponse& r = t.response;
    r.status = status >= 200 ? status : 0;
    if (content_type != nullptr) r.content_type = content_type;
    if (result != CURLE_OK) {
      // Prefers the error buffer's text, which names the specific failure, over the generic text
      // for the code.
      r.error = t.error_buffer[0] != '\0' ? t.error_buffer : curl_easy_strerror(result);
    }
    release(t);
    t.request.body.reset();  // a large message is not kept until the next batch
    std::optional<std::string> outcome;
    // Without a finish callback the outcome stays empty, which counts as success; a throwing
    // callback makes its message the error.
    try {
      if (t.request.finish) outcome = t.request.finish(r);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    settle(t.slot, std::move(outcome));
  }

  // Handles every message that is waiting; only completion messages are acted on.
  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      done(*t, msg->data.result);
    }
  }

  // A transfer that still holds a handle never completed, so it gets `text`; slots already settled
  // keep their outcome.
  void fail_unfinished(const std::string& text) {
    for (auto& t : transfers) {
      if (t->easy == nullptr) continue;
      release(*t);
      settle(t->slot, text);
    }
  }

  // started is set again here, so elapsed times count from the sending and not from begin.
  void run() {
    started = std::chrono::steady_clock::now();
    for (auto& t : transfers) {
      try {
        start(*t);
      } catch (const std::exception& e) {
        release(*t);
        settle(t->slot, e.what());
      }
    }
    // Starting at 1 makes the loop run at least once; each poll waits up to a second for activity.
    int running = 1;
    while (running > 0) {
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code == CURLM_OK) {
        drain();
        if (running > 0) code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      if (code != CURLM_OK) {
        fail_unfinished(curl_multi_strerror(code));
        break;
      }
    }
    // Collects completions from the last perform, including after a break, before the leftovers
    // are marked failed.
    drain();
    fail_unfinished("HTTP request did not finish");
  }
};

DeliveryBatch::DeliveryBatch() : impl_(std::make_unique<Impl>()) {}
DeliveryBatch::~DeliveryBatch() = default;

void DeliveryBatch::begin(std::size_t slots) {
  // Drops the transfers of the previous batch; the idle handles stay for reuse.
  impl_->transfers.clear();
  impl_->outcomes.assign(slots, std::nullopt);
  impl_->started = std::chrono::steady_clock::now();
}

// Turns the exception into its text, or into "unknown error" when it is not a std::exception.
void DeliveryBatch::complete(std::size_t slot, std::exception_ptr outcome) {
  if (!outcome) {
    impl_->settle(slot, std::nullopt);
    return;
  }
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    impl_->settle(slot, e.what());
  } catch (...) {
    impl_->settle(slot, "unknown error");
  }
}

void DeliveryBatch::fail(std::size_t slot, std::string error) {
  impl_->settle(slot, std::move(error));
}

void DeliveryBatch::post(std::size_t slot, HttpPost request) {
  // A slot out of range is dropped and its request is never sent.
  if (slot >= impl_->outcomes.size()) return;
  auto t = std::make_unique<Impl::Transfer>();
  t->slot = slot;
  t->request = std::move(request);
  impl_->transfers.push_back(std::move(t));
}

// A slot without an outcome is reported as "No delivery was made". Transfers and outcomes are
// cleared afterwards, so begin is needed before the next batch.
std::vector<DeliveryOutcome> DeliveryBatch::finish() {
  impl_->run();
  std::vector<DeliveryOutcome> results;
  results.reserve(impl_->outcomes.size());
  for (auto& outcome : impl_->outcomes) {
    results.push_back(outcome ? *outcome
                              : DeliveryOutcome{"No delivery was made",
                                                std::chrono::steady_clock::now() - impl_->started});
  }
  impl_->transfers.clear();
  impl_->outcomes.clear();
  return results;
}

}  // namespace pelorin::worker
