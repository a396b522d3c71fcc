/*
 * Runs HTTP requests through libcurl and reports a reply's headers separately from the fate of its
 * body. HttpClient::get copies the request and passes it through run_blocking to perform, which
 * sets up a fresh handle, lets on_header and on_body fill one Transfer, and then decides between a
 * reply and an HttpError. Once the final headers have arrived the call succeeds even if the body
 * fails; that failure is recorded in the response. body_text turns a received body into UTF-8
 * text.
 */
#include "commands/http_client.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "platform/endpoints.hpp"
#include "platform/runtime.hpp"
#include "platform/tls_trust.hpp"

namespace varnox::commands {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Requests can start on several threads at once, while curl_global_init is not thread-safe in
// every build of libcurl; call_once lets the first caller run it and makes the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same characters, so the text has to outlive it. Line ends are cut only
// at the back, where libcurl leaves them on header lines.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  BodyPolicy policy = BodyPolicy::Never;
  bool follow_redirects = true;
  HttpResponse response;
  bool headers_done = false;  // the current response's header block ended
  bool refused_body = false;  // we stopped the transfer after the headers
  std::size_t max_body = SIZE_MAX;
  bool too_large = false;
  std::uint64_t body_bytes = 0;
  // Kept apart from the response until the transfer is known to be complete.
  std::string body;
};

bool wants_body(const Transfer& t) {
  switch (t.policy) {
    case BodyPolicy::Never: return false;
    case BodyPolicy::WhenStatus200: return t.response.status == 200;
    case BodyPolicy::WhenSuccess: return t.response.status >= 200 && t.response.status < 300;
  }
  return false;
}

// libcurl calls this once per header line. A return value other than the byte count aborts the
// transfer; exceptions are turned into such a return because they must not pass through libcurl's
// C frames.
extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim 1xx): start over.
      t.response.headers.clear();
      t.headers_done = false;
      // "HTTP/1.1 404 Not Found" has its first space at index 8, and atoi reads 404 up to the next
      // space; a line with no space gives status 0.
      const auto space = line.find(' ');
      t.response.status = space == line.npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.data() + space + 1));
    } else if (trim(line).empty()) {
      t.headers_done = true;
      t.response.headers_at = std::chrono::steady_clock::now();
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
      t.response.headers.back().value += " " + std::string(trim(line));  // obsolete line folding
    } else if (const auto colon = line.find(':'); colon != line.npos) {
      t.response.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
  } catch (...) {
    return 0;
  }
  return size * count;
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (!wants_body(t)) {
    // Returning 0 makes curl_easy_perform end with a write error; this flag tells perform that the
    // stop was ours.
    t.refused_body = true;
    return 0;  // the body is not read: stop here
  }
  const std::size_t n = size * count;
  t.body_bytes += n;
  // Compared by subtraction, as adding n to the size could overflow when max_body is SIZE_MAX. The
  // body never grows past max_body, so the difference does not wrap: with a bound of 10 and 8
  // bytes held, 2 more fit and 3 do not.
  if (n > t.max_body - t.body.size()) {
    // Past the bound: stop reading rather than hold an endless body in memory.
    t.too_large = true;
    t.body.clear();
    t.body.shrink_to_fit();
    return 0;
  }
  try {
    t.body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// A body whose transfer ended with `code` after the headers.
BodyFailure body_failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return BodyFailure::Timeout;
    case CURLE_PARTIAL_FILE:  // fewer bytes than Content-Length, then the close
    case CURLE_RECV_ERROR:    // a reset, or a chunked body closed before its last chunk
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return BodyFailure::CutShort;
    default:
      return BodyFailure::Other;
  }
}

// Used only when no final reply arrived. Name lookup, proxy, TCP and TLS failures count as
// Connect, but a time-out while connecting is a Timeout, since libcurl reports it with the same
// code as a later one.
HttpError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Kind::Connect;
    default:
      return HttpError::Kind::Other;
  }
}

// A header value that can go on the wire: no control bytes but TAB.
bool valid_header_value(std::string_view value) {
  // A CR or LF inside a value would end the header line and start another. The cast keeps bytes
  // from 0x80 up, as in UTF-8 text, from being negative and so refused.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Blocks until the transfer ends, so it belongs on a thread that may wait. The locals handed to
// libcurl by pointer (the transfer, the error text and both lists) have to stay alive until
// curl_easy_perform returns.
tl::expected<HttpResponse, HttpError> perform(const HttpOptions& options, const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              BodyPolicy policy) {
  global_init();
  CurlPtr curl(curl_easy_init());
  if (!curl) return tl::unexpected(HttpError{HttpError::Kind::Other, "failed to create an HTTP handle"});
  CURL* h = curl.get();

  SlistPtr header_list;
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value))
      return tl::unexpected(HttpError{HttpError::Kind::Other, "failed to parse header value: " + name});
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the head of the list, normally the pointer already held. Ownership
    // is therefore released before the reset, which would otherwise free the list; on null the old
    // list is untouched and its owner frees it.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return tl::unexpected(HttpError{HttpError::Kind::Other, "out of memory"});
    header_list.release();
    header_list.reset(grown);
  }
  SlistPtr resolve_list;
  if (options.pin) {
    // libcurl's HOST:PORT:ADDRESS form replaces name lookup for this host and port only; TLS
    // checks and the Host header still use the name in the URL.
    const std::string entry = options.pin->host + ":" + std::to_string(options.pin->port) + ":" + options.pin->address;
    resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  const auto extra_ca = platform::Endpoints::get().extra_ca_file();

  Transfer transfer;
  transfer.policy = policy;
  transfer.follow_redirects = options.follow_redirects;
  transfer.max_body = options.max_body.value_or(SIZE_MAX);
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Covers the whole transfer, redirects and body included; 0 would mean no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (options.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);  // https is tunnelled by CONNECT regardless
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy settings from the environment are not used.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
  platform::trust_extra_ca(h, extra_ca);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  const std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A final reply's headers arrived when its block ended, unless it was a
  // redirect that libcurl went on to follow and failed.
  const bool redirect_pending = options.follow_redirects && status >= 300 && status < 400 && code != CURLE_OK &&
                                !transfer.refused_body && transfer.response.header("Location");
  // Statuses under 200 are interim. A 200 whose body times out counts as replied; a 302 with a
  // Location whose target cannot be reached does not, and its connect error is returned.
  const bool replied = transfer.headers_done && transfer.response.status >= 200 && !redirect_pending;
  if (!replied) {
    return tl::unexpected(HttpError{classify(code), text});
  }
  HttpResponse response = std::move(transfer.response);
  response.body_bytes = transfer.body_bytes;
  // This reads the status again after the move above, so status has to stay a plain number, which
  // a move merely copies. A complete but empty body is set as an empty string; a partial one is
  // dropped and only its failure kept.
  if (wants_body(transfer)) {
    if (transfer.too_large) {
      response.body_too_large = true;
      response.body_failure = BodyFailure::TooLarge;
      response.body_error = fmt::format("the body is longer than {} bytes", transfer.max_body);
    } else if (code == CURLE_OK) {
      response.body = std::move(transfer.body);
    } else {
      response.body_failure = body_failure_of(code);
      response.body_error = text;
    }
  }
  return response;
}

}  // namespace

// Searches from the back, so the last of several equal names wins. The pointer refers into headers
// and is invalid once they change or the response is gone.
const std::string* HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->name, name)) return &it->value;
  return nullptr;
}

// The handle is made only to report, before a request is sent, that libcurl cannot supply one; the
// client keeps just the options, and perform makes a new handle each time.
Result<HttpClient> HttpClient::build(HttpOptions options) {
  global_init();
  CurlPtr probe(curl_easy_init());
  if (!probe) return Err("failed to create an HTTP handle");
  return HttpClient(std::move(options));
}

asio::awaitable<tl::expected<HttpResponse, HttpError>> HttpClient::get(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, BodyPolicy body) const {
  // The job is a named local: g++ 12 destroys lambda captures twice when the
  // lambda is a temporary inside a co_await expression.
  auto job = std::make_shared<std::tuple<HttpOptions, std::string, std::vector<std::pair<std::string, std::string>>>>(
      options_, std::move(url), std::move(headers));
  // The job owns copies of the options, URL and headers, so the work touches neither the client
  // nor the caller's arguments, and copying the lambda only adds a reference.
  auto work = [job, body] { return perform(std::get<0>(*job), std::get<1>(*job), std::get<2>(*job), body); };
  auto result = co_await platform::Runtime::get().run_blocking(std::move(work));
  co_return result;
}

std::string status_with_reason(std::uint16_t status) {
  static const std::pair<std::uint16_t, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

std::string body_text(const HttpResponse& response) {
  std::string charset = "utf-8";
  if (const auto* type = response.header("Content-Type")) {
    std::string lower(*type);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("charset="); at != lower.npos) {
      // Example: text/html; charset="GBK"; x=1 has been lowered, is cut to "gbk" at the semicolon
      // and then loses its quotes, so gbk is the source encoding. An empty value leaves utf-8.
      std::string_view value = std::string_view(lower).substr(at + 8);
      value = value.substr(0, value.find(';'));
      value = trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) charset = std::string(value);
    }
  }
  const std::string& raw = response.body ? *response.body : std::string();
  std::string source = raw;
  if (charset != "utf-8" && charset != "utf8") {
    gsize written = 0;
    gchar* converted = g_convert_with_fallback(raw.data(), static_cast<gssize>(raw.size()), "UTF-8",
                                               charset.c_str(), "\xEF\xBF\xBD", nullptr, &written, nullptr);
    // On null, for instance with an unknown charset, the raw bytes stay in source and go through
    // the repair below.
    if (converted) {
      source.assign(converted, written);
      g_free(converted);
    }
  }
  // Replaces invalid bytes by U+FFFD, so the result is valid UTF-8 whatever charset the server
  // claimed. GLib allocates the copy, hence the g_free.
  gchar* valid = g_utf8_make_valid(source.data(), static_cast<gssize>(source.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace varnox::commands
