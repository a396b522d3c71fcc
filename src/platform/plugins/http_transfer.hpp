#pragma once
// One HTTP request performed by libcurl on the shared request loop
// (HttpLoop), with the response head delivered once it is complete, together
// with whatever body came with it (for a small reply, all of it), and the
// rest of the body handed out piece by piece as it arrives, so that an
// endless stream can be read. The body is buffered up to a limit; beyond it
// the transfer is paused until a reader makes room.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace varnox::platform {

struct HttpProxy {
  std::string url;
  std::string no_proxy;  // comma-separated hosts that bypass it
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<long> max_redirections;  // 0: do not follow; absent: up to 20
  std::optional<HttpProxy> proxy;        // absent: the environment's proxy variables apply
};

struct HttpBodyPiece {
  std::string data;
  bool done = false;
};

struct HttpResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  // The body that had arrived when the head was handed out; `done` when it
  // is the whole body, and then nothing is left to read.
  HttpBodyPiece body;
};

class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  using HeadCallback = std::function<void(Result<HttpResponseHead>)>;
  using PieceCallback = std::function<void(Result<HttpBodyPiece>)>;

  // Starts the request at once. `on_head` is called once, from the request
  // loop's thread (or the caller's when it fails to start or was cancelled).
  static std::shared_ptr<HttpTransfer> start(HttpRequest request, HeadCallback on_head);
  // The same in two steps, for callers that must record the transfer before
  // its head can arrive.
  static std::shared_ptr<HttpTransfer> create(HttpRequest request);
  void begin(HeadCallback on_head);

  // The next piece of the body: whatever has arrived since the last read, or,
  // when nothing has, the next bytes to arrive. One read at a time.
  void read(PieceCallback on_piece);

  // Abandons the transfer: a pending head answers "Request cancelled", a
  // pending read answers the end of the body.
  void cancel();

  explicit HttpTransfer(HttpRequest request) : request_(std::move(request)) {}
  ~HttpTransfer();

  // Bytes buffered before the transfer pauses for a reader.
  static constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;

 private:
  friend class HttpLoop;
  // Loop thread only: the easy handle set up for the request, or the reason
  // it cannot be; its release; the end of the transfer; the head's hand-out.
  Result<void*> open();
  void close();
  void complete(int curl_code);
  void deliver_head();

  std::size_t on_header(std::string_view line);
  std::size_t on_body(std::string_view bytes);
  void finish(Result<void> outcome);
  // Takes the completed head with the buffered body; under mutex_.
  HttpResponseHead take_head_locked(bool body_done);

  static std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept;

  HttpRequest request_;
  // Loop thread only: the easy handle and what it points at while it runs.
  void* curl_ = nullptr;
  void* header_list_ = nullptr;  // curl_slist*
  std::optional<std::string> extra_ca_;
  std::string error_buffer_;
  std::atomic<bool> cancelled_{false};

  std::mutex mutex_;
  HeadCallback on_head_;
  std::optional<HttpResponseHead> head_;        // the head being collected
  std::optional<HttpResponseHead> ready_head_;  // complete, not yet handed out
  bool head_delivered_ = false;
  std::string buffer_;
  bool paused_ = false;  // the loop holds the body back until a read drains the buffer
  bool finished_ = false;
  std::optional<std::string> error_;
  PieceCallback pending_read_;
};

}  // namespace varnox::platform
