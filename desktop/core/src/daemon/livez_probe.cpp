/*
 * Probes the engine's /livez endpoint with libcurl, then checks through listener_owner that the
 * socket which answered belongs to this user. LivezProbe also reports whether another user holds
 * the API port or the MLLP port. Each call reads the addresses afresh from the supplied callbacks,
 * and no state is kept between calls.
 */
#include "daemon/livez_probe.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "daemon/listener_owner.h"

namespace pelorin::desktop {
namespace {

// The body is not wanted: stop at its first byte, the status is known by then.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) {
  // Returning 0 makes curl abort the transfer with CURLE_WRITE_ERROR, which probe_livez accepts as
  // a normal outcome.
  return 0;
}

bool ours(ListenerOwner owner) {
  // Unknown counts as ours, so where owners cannot be read (outside Linux, or with a confined
  // /proc) the status code alone decides.
  return owner == ListenerOwner::ThisUser || owner == ListenerOwner::Unknown;
}

// The host and port of "http://host:port"; none when it does not read as one.
std::optional<ListenAddress> url_address(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<ListenAddress> out;
  if (curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parts.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = ListenAddress{host, static_cast<std::uint16_t>(std::stoul(port))};
  }
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

bool probe_livez(const std::string& base_url, std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  const std::string url = base_url + "/livez";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The "*" no-proxy list and the empty proxy setting keep proxy environment variables from
  // routing this local request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The same limit bounds both connecting and the whole transfer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // Signals are not used for time-outs, as a threaded program needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx answer reads as unhealthy.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuse_body);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A response code of 0 (no HTTP response at all) also fails this range check.
  if (status < 200 || status > 299) return false;
  // Whose listener answered: looked up while it still listens, once it has.
  char* ip = nullptr;
  long port = 0;
  // The owner lookup uses the IP and port actually connected to, not the host name in the URL.
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip ||
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK)
    return false;
  return ours(listener_owner(ip, static_cast<std::uint16_t>(port)));
}

std::optional<std::string> LivezProbe::port_of_another_user() {
  if (const auto api = url_address(address_());
      api && listener_owner(api->host, api->port) == ListenerOwner::AnotherUser) {
    return "API port " + api->host + ":" + std::to_string(api->port);
  }
  // When no MLLP callback was given, the MLLP port is not checked.
  if (const auto mllp = mllp_ ? mllp_() : std::nullopt;
      mllp && listener_owner(mllp->host, mllp->port) == ListenerOwner::AnotherUser) {
    return "TCP port " + mllp->host + ":" + std::to_string(mllp->port);
  }
  return std::nullopt;
}

}  // namespace pelorin::desktop
