/*
 * Runs one HTTP GET through libcurl on the calling thread and hands the answer to callbacks.
 * updater_get sets up the handle, and curl then calls on_body with each piece, which reports
 * status and length through deliver_head before passing the piece on; Transfer links these C
 * callbacks to the request. updater_fetch builds on this to collect a body in memory under a size
 * limit.
 */
#include "platform/plugins/updater_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/endpoints.hpp"
#include "platform/tls_trust.hpp"

namespace varnox::platform {
namespace {

// Lives on updater_get's stack for one transfer; curl uses its address while curl_easy_perform
// runs.
struct Transfer {
  const UpdaterGet* request;
  bool head_seen = false;
  CURL* curl = nullptr;
};

// Called for each body piece and once more after the transfer; head_seen makes on_head run just
// once. Waiting for the body means that the status is the final answer's, not that of a redirect
// on the way.
void deliver_head(Transfer& transfer) {
  if (transfer.head_seen) return;
  transfer.head_seen = true;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl gives -1 for an unknown length, which becomes nullopt; 0 is a real length.
  if (transfer.request->on_head)
    transfer.request->on_head(status, length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
}

// curl takes a return value other than `bytes` as a write error and ends the transfer, so 0 is the
// way to abort. Exceptions are caught because they must not unwind through curl's C code.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    deliver_head(transfer);
    if (transfer.request->on_data && !transfer.request->on_data(std::string_view(data, bytes))) return 0;
  } catch (...) {
    return 0;
  }
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

Result<long> updater_get(const UpdaterGet& request) {
  // curl's global set-up must happen once, before the first handle, even when several threads
  // start transfers together.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Err("cannot create an HTTP transfer");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // On success the result may be the pointer already owned, so that is released before the
    // reset, which would otherwise free the list just extended. On failure the old list stays
    // owned and is freed on return.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return Err("cannot add a request header");
    (void)headers.release();
    headers.reset(appended);
  }
  Transfer transfer{&request, false, curl.get()};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // curl's time-outs must not rely on signals in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // What was asked for over TLS never continues in the clear.
  const bool https = request.url.size() >= 8 && curl_strnequal(request.url.c_str(), "https://", 8);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.stall_timeout) {
    // At least 1, because curl reads 0 as its own default for connecting and as no limit for low
    // speed.
    const long ms = std::max<long>(1, static_cast<long>(request.stall_timeout->count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kUpdaterMinimumSpeed);
    // Rounded up: 1500 ms gives (1500 + 999) / 1000 = 2 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (ms + 999) / 1000));  // whole seconds only
  }
  const auto extra_ca = Endpoints::get().extra_ca_file();
  trust_extra_ca(c, extra_ca);

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return Err(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  deliver_head(transfer);  // an empty body never reached the write callback
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Result<std::string> updater_fetch(const std::string& url, const HeaderList& headers,
                                  std::optional<std::chrono::milliseconds> timeout, std::uint64_t max_bytes) {
  std::string body;
  bool too_large = false;
  UpdaterGet request{url, headers, timeout, std::nullopt, nullptr, [&](std::string_view piece) {
                       // Checked before appending, so the body never outgrows the limit: with
                       // 1048576 bytes allowed and 1048000 held, a piece of 1000 aborts.
                       if (body.size() + piece.size() > max_bytes) return !(too_large = true);
                       body.append(piece);
                       return true;
                     }};
  auto status = updater_get(request);
  if (too_large) return Errf("the answer of {} is larger than {} bytes", url, max_bytes);
  if (!status) return tl::unexpected(status.error());
  if (*status != 200) return Errf("the update server answered {}", *status);
  return body;
}

}  // namespace varnox::platform
