#pragma once
// One HTTP request performed by libcurl on a thread of its own, with the
// response head delivered as soon as it is complete and the body handed out
// piece by piece as it arrives, so that an endless stream can be read. The
// body is buffered up to a limit; beyond it the transfer waits for a reader.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

struct HttpResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpBodyPiece {
  std::string data;
  bool done = false;
};

class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  using HeadCallback = std::function<void(Result<HttpResponseHead>)>;
  using PieceCallback = std::function<void(Result<HttpBodyPiece>)>;

  // Starts the request at once. `on_head` is called once, from the transfer's
  // thread (or the caller's when it fails to start).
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

  // Bytes buffered before the transfer waits for a reader.
  static constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;

 private:
  void run();
  std::size_t on_header(std::string_view line);
  std::size_t on_body(std::string_view bytes);
  void finish(Result<void> outcome);

  static std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static int progress_trampoline(void* self, long long, long long, long long, long long) noexcept;

  HttpRequest request_;
  void* curl_ = nullptr;  // the easy handle, used only on the transfer's thread
  std::atomic<bool> cancelled_{false};

  std::mutex mutex_;
  std::condition_variable space_;  // signalled when the buffer drains or on cancel
  HeadCallback on_head_;
  std::optional<HttpResponseHead> head_;  // the head being collected
  bool head_delivered_ = false;
  std::string buffer_;
  bool finished_ = false;
  std::optional<std::string> error_;
  PieceCallback pending_read_;
};

}  // namespace varnox::platform
