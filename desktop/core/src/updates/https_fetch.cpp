/*
 * Runs one blocking libcurl GET limited to HTTPS, both for the first request and for up to five
 * redirects, and gathers the body in memory. The write callback enforces the size cap and passes
 * chunks of a 2xx response to the caller's progress callback. After the transfer, the size flag,
 * the curl result and the final status are checked in that order, and each failure becomes a
 * pelorin::Error.
 */
#include "updates/https_fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

// Shared between https_get and on_data through CURLOPT_WRITEDATA; it lives on https_get's stack
// for the whole transfer.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::uint64_t max_bytes = 0;
  bool too_big = false;
  const FetchChunk* on_chunk = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than given makes libcurl abort with a write error; too_big lets
  // https_get report the size limit instead of that error.
  if (t.body.size() + n > t.max_bytes) {
    t.too_big = true;
    return 0;
  }
  t.body.append(data, n);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // An error page is no part of the download; the status is reported after the transfer.
  if (t.on_chunk && *t.on_chunk && status >= 200 && status <= 299) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    // The length is -1 when the server sent none, and that reaches the callback as an empty total.
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    (*t.on_chunk)(n, total);
  }
  return n;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

std::string https_get(std::string_view url, const FetchOptions& options,
                      const FetchChunk& on_chunk) {
  const std::string address(url);
  if (!is_https(address)) throw Error("Refusing a non-HTTPS address: " + address);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("Could not create an HTTP client");
  CURL* h = curl.get();
  // A max_bytes of 0 means the default cap of 1 GiB (1 << 30 = 1073741824 bytes).
  Transfer transfer{h, {}, options.max_bytes ? options.max_bytes : (1ull << 30), false, &on_chunk};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // The redirect limit uses the same list, so an https address that redirects to http fails the
  // transfer.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // A proxy may be needed to reach the download server, never for this machine itself.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  // Give up on a transfer that stalls (under 1 byte/s for 30 s), not on a slow large one.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Pelorin-Updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(h);
  // The size check comes first because an oversize abort also leaves rc as a write error.
  if (transfer.too_big)
    throw Error("The download from " + address + " exceeds " + std::to_string(transfer.max_bytes) +
                " bytes");
  if (rc != CURLE_OK)
    throw Error("Request to " + address +
                " failed: " + (error_text[0] ? error_text : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A 404 with a complete body still ends with CURLE_OK, so the status is checked on its own.
  if (status < 200 || status > 299)
    throw Error("Request to " + address + " failed with HTTP status " + std::to_string(status));
  return std::move(transfer.body);
}

}  // namespace pelorin::desktop
