/*
 * Runs one HTTP request on a curl easy handle and turns curl's callbacks into one head answer
 * followed by body pieces. Control goes from create to begin, which hands the transfer to
 * HttpLoop; open then configures the handle, on_header and on_body collect what arrives, and
 * complete closes the handle and settles what is still waiting. The caller's side, read and
 * cancel, shares the buffer, flags and stored callbacks with the loop's side under mutex_.
 * Callbacks are moved out under that lock and run after it is released, so they may call back into
 * the transfer.
 */
#include "platform/plugins/http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/endpoints.hpp"
#include "platform/plugins/http_loop.hpp"
#include "platform/tls_trust.hpp"

namespace varnox::platform {
namespace {

// Used by open to set curl's limit and by on_header to tell whether a redirect will be followed.
// The two must agree, or the head of an unfollowed redirect would be dropped.
constexpr long kDefaultMaxRedirections = 20;

struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// The platform sits below src/utils (which links it), so it keeps its own
// copy of utils::trim rather than reach up into the system's code.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Texts of different length compare unequal. The casts matter because tolower is undefined for
// negative values, which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// "127.0.0.1, ::1, localhost" -> "127.0.0.1,::1,localhost"
std::string no_proxy_list(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace

// The object has to be owned by a shared_ptr, since begin, read and cancel use shared_from_this.
std::shared_ptr<HttpTransfer> HttpTransfer::create(HttpRequest request) {
  return std::make_shared<HttpTransfer>(std::move(request));
}

void HttpTransfer::begin(HeadCallback on_head) {
  {
    std::lock_guard lock(mutex_);
    // Cancelled between create and begin: nobody else will answer the head.
    if (!cancelled_) {
      on_head_ = std::move(on_head);
      // A moved-from std::function has no guaranteed state, so it is emptied by hand; a callback
      // still set after this block means that cancel came first.
      on_head = nullptr;
    }
  }
  if (on_head) return on_head(Err("Request cancelled"));
  HttpLoop::get().add(shared_from_this());
}

std::shared_ptr<HttpTransfer> HttpTransfer::start(HttpRequest request, HeadCallback on_head) {
  auto transfer = create(std::move(request));
  transfer->begin(std::move(on_head));
  return transfer;
}

HttpTransfer::~HttpTransfer() { close(); }

// curl keeps pointers to the body, header list and error buffer, so these are members that last
// until close, not locals.
Result<void*> HttpTransfer::open() {
  if (cancelled_) return Err("Request cancelled");
  CURL* c = curl_easy_init();
  if (!c) return Err("cannot create an HTTP client");
  curl_ = c;
  const HttpRequest& r = request_;

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Only web addresses, also after a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this curl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // A proxy's reply to CONNECT would otherwise reach on_header, which would take its "200" as the
  // answer and ignore the server's own head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const long max_redirections = r.max_redirections.value_or(kDefaultMaxRedirections);
  // Zero or less turns following off, and on_header then hands a 3xx reply to the caller as the
  // answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, max_redirections > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirections);
  if (r.connect_timeout) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));

  if (r.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Sending HEAD as a custom method name would leave curl waiting for a body that does not come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    // Not copied by curl: request_ outlives the handle.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    // The explicit size set above stops curl from measuring with strlen, so a body containing zero
    // bytes goes out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    // POSTFIELDS switches the handle to POST, so a GET with a body needs its method name put back.
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // curl sends "X-Empty;" as a header with no value, whereas "X-Empty:" would tell it to leave
    // that header out.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // A body without a declared type is sent as bytes, not as a form.
  if (r.body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  // Keeps curl from announcing a larger body with "Expect: 100-continue" and waiting for the
  // server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  header_list_ = headers;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (r.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, r.proxy->url.c_str());
    const std::string no_proxy = no_proxy_list(r.proxy->no_proxy);
    // curl copies string options, so this local may end with the block; the header list and
    // POSTFIELDS are not copied.
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    if (r.proxy->basic_auth) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, r.proxy->basic_auth->first.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, r.proxy->basic_auth->second.c_str());
    }
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpTransfer::header_trampoline);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpTransfer::body_trampoline);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // Pages' requests trust the same extra CA as the backend's clients.
  extra_ca_ = Endpoints::get().extra_ca_file();
  trust_extra_ca(c, extra_ca_);
  // Zero-filled so that complete can tell when curl wrote no message and use the general text for
  // the code.
  error_buffer_.assign(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_.data());
  return static_cast<void*>(c);
}

// May run twice, from complete and again from the destructor, so both pointers are nulled. The
// handle goes first because it still refers to the header list.
void HttpTransfer::close() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  header_list_ = nullptr;
}

void HttpTransfer::complete(int curl_code) {
  const auto code = static_cast<CURLcode>(curl_code);
  if (code == CURLE_OK) {
    // A reply without a body (HEAD, 204) may end before its blank line was seen as the head's end.
    on_header("");
    // Must follow on_header, which asks the open handle for the effective URL.
    close();
    finish({});
    return;
  }
  std::string detail = error_buffer_.c_str();
  if (detail.empty()) detail = curl_easy_strerror(code);
  close();
  // After a cancel, on_body returns 0 and curl reports a write error; the flag, not the code,
  // decides the message.
  if (cancelled_) finish(Err("Request cancelled"));
  else finish(Errf("error sending request for url ({}): {}", request_.url, detail));
}

// Gathers lines into head_ until a blank line ends the block, then moves the final one to
// ready_head_. The 0 returned here does not reach curl: header_trampoline reports the bytes as
// taken.
std::size_t HttpTransfer::on_header(std::string_view line) {
  line = trim(line);
  {
    std::lock_guard lock(mutex_);
    // Lines after the final head, such as trailers of a chunked body, are ignored.
    if (head_delivered_ || ready_head_) return 0;
    if (line.starts_with("HTTP/")) {
      // Each status line starts a fresh head. "HTTP/1.1 404 Not Found" gives 404 and "Not Found";
      // "HTTP/2 200" has no second space, so its text stays empty.
      head_.emplace();
      const auto first_space = line.find(' ');
      std::string_view rest = first_space == std::string_view::npos ? std::string_view() : line.substr(first_space + 1);
      const auto second_space = rest.find(' ');
      head_->status = std::strtol(std::string(rest.substr(0, second_space)).c_str(), nullptr, 10);
      if (second_space != std::string_view::npos) head_->status_text = std::string(trim(rest.substr(second_space + 1)));
      return 0;
    }
    if (!head_) return 0;
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos)
        head_->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      return 0;
    }
    // End of one header block: informational replies and redirects that
    // will be followed are not the answer.
    const long status = head_->status;
    const bool has_location = std::any_of(head_->headers.begin(), head_->headers.end(),
                                          [](const auto& h) { return iequals(h.first, "location"); });
    const bool following = request_.max_redirections.value_or(kDefaultMaxRedirections) > 0;
    // With a limit of 5, a 302 with a Location is dropped and the next status line starts over; a
    // 304 without one is handed out. If the limit runs out, the dropped head stays dropped and the
    // request ends with curl's error.
    if ((status >= 100 && status < 200) || (following && status >= 300 && status < 400 && has_location)) {
      head_.reset();
      return 0;
    }
    char* effective = nullptr;
    if (curl_ && curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      head_->url = effective;
    else
      head_->url = request_.url;
    ready_head_ = std::move(head_);
    // Moving from an optional leaves it engaged, so it has to be reset for later checks of head_.
    head_.reset();
  }
  HttpLoop::get().head_ready(shared_from_this());
  return 0;
}

// The caller must hold mutex_ and have checked ready_head_. Swapping empties buffer_, so bytes
// given out with the head are not read again.
HttpResponseHead HttpTransfer::take_head_locked(bool body_done) {
  HttpResponseHead head = std::move(*ready_head_);
  ready_head_.reset();
  head_delivered_ = true;
  head.body.data.swap(buffer_);
  head.body.done = body_done;
  return head;
}

void HttpTransfer::deliver_head() {
  HeadCallback deliver;
  HttpResponseHead head;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    // finish or cancel may have answered the head first.
    if (head_delivered_ || !ready_head_) return;
    // Not marked done even if all bytes are here, since only finish knows that the body has ended.
    head = take_head_locked(false);
    deliver = std::move(on_head_);
    resume = std::exchange(paused_, false);
  }
  if (resume) HttpLoop::get().resume(shared_from_this());
  if (deliver) deliver(std::move(head));
}

std::size_t HttpTransfer::on_body(std::string_view bytes) {
  PieceCallback reader;
  std::string piece;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return 0;  // aborts the transfer
    // Tested before appending, so the buffer can pass the limit by one chunk: 4194303 bytes plus
    // 16384 gives 4210687, and the next chunk pauses.
    if (buffer_.size() >= kBufferLimit) {
      // curl hands the same bytes again once a read resumes the transfer.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    buffer_.append(bytes);
    // A read waits only while buffer_ is empty, so the waiting reader gets just these bytes.
    if (pending_read_) {
      reader = std::move(pending_read_);
      pending_read_ = nullptr;
      piece.swap(buffer_);
    }
  }
  if (reader) reader(HttpBodyPiece{std::move(piece), false});
  return bytes.size();
}

// Settles the head before the reader, so a caller waiting for both sees them in order. The
// finished_ flag makes a second call do nothing.
void HttpTransfer::finish(Result<void> outcome) {
  HeadCallback head_callback;
  std::optional<HttpResponseHead> head;
  PieceCallback reader;
  std::string piece;
  std::string error = outcome ? std::string() : outcome.error();
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    // Kept for later reads, which get it once the buffered bytes have been taken.
    if (!outcome && !cancelled_) error_ = error;
    if (!head_delivered_) {
      // A head that came before the end goes out now with all of the body,
      // or, when the body failed midway, with the part that arrived.
      if (ready_head_) head = take_head_locked(outcome.has_value());
      else head_delivered_ = true;
      head_callback = std::move(on_head_);
    }
    if (pending_read_) {
      reader = std::move(pending_read_);
      pending_read_ = nullptr;
      piece.swap(buffer_);
    }
  }
  if (head_callback) {
    if (head) head_callback(std::move(*head));
    else head_callback(tl::unexpected(outcome ? std::string("the server sent no response") : error));
  }
  if (reader) {
    // Bytes left at a failure go out first with done false, and the next read then gets the error.
    if (!piece.empty() || outcome || cancelled_) reader(HttpBodyPiece{std::move(piece), outcome || cancelled_ ? true : false});
    else reader(tl::unexpected(error));
  }
}

// Answers on the caller's thread when there is something to say; otherwise the callback is stored
// for on_body, finish or cancel. Buffered bytes come before an error, and both the end and the
// error can be read repeatedly.
void HttpTransfer::read(PieceCallback on_piece) {
  Result<HttpBodyPiece> answer = HttpBodyPiece{};
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_read_) {
      answer = Err("a read of this body is already pending");
    } else if (!buffer_.empty()) {
      HttpBodyPiece piece;
      piece.data.swap(buffer_);
      // Everything has arrived: this piece is also the end.
      piece.done = finished_ && !error_;
      answer = std::move(piece);
      resume = std::exchange(paused_, false);
    } else if (cancelled_ || (finished_ && !error_)) {
      answer = HttpBodyPiece{{}, true};
    } else if (finished_) {
      answer = Err(*error_);
    } else {
      pending_read_ = std::move(on_piece);
      return;
    }
  }
  if (resume) HttpLoop::get().resume(shared_from_this());
  on_piece(std::move(answer));
}

// Setting the flag under the lock makes on_body refuse further bytes, and clearing the buffer
// makes later reads answer the end. A second call does nothing.
void HttpTransfer::cancel() {
  HeadCallback head_callback;
  PieceCallback reader;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!head_delivered_) {
      head_delivered_ = true;
      head_callback = std::move(on_head_);
    }
    reader = std::move(pending_read_);
    pending_read_ = nullptr;
    buffer_.clear();
  }
  if (head_callback) head_callback(Err("Request cancelled"));
  if (reader) reader(HttpBodyPiece{{}, true});
  HttpLoop::get().remove(shared_from_this());
}

// An exception must not pass through curl's C frames. Returning 0 for a non-empty line makes curl
// abort the transfer.
std::size_t HttpTransfer::header_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  try {
    static_cast<HttpTransfer*>(self)->on_header(std::string_view(data, size * count));
  } catch (...) {
    return 0;
  }
  return size * count;
}

std::size_t HttpTransfer::body_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  try {
    // Passed on unchanged, because it may be the pause code and not a byte count.
    return static_cast<HttpTransfer*>(self)->on_body(std::string_view(data, size * count));
  } catch (...) {
    return 0;
  }
}

}  // namespace varnox::platform
