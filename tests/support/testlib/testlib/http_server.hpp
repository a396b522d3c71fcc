#pragma once
// A loopback HTTP/1.1 server for tests: one thread accepts, each connection
// gets a thread of its own, one request per connection. A handler answers
// with a whole body, or streams one with chunked transfer encoding for as
// long as it likes (an endless stream ends when the client goes away).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnox::testlib {

struct HttpRequestRecord {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

// Writes the pieces of a streamed body; false once the client has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(const std::string& piece) = 0;
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed by this function instead of `body`.
  std::function<void(StreamWriter&)> stream;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // Listens on `address` (127.0.0.1 by default), port chosen by the system.
  explicit HttpServer(Handler handler, const std::string& address = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<HttpRequestRecord> requests() const;

 private:
  struct Impl;
  void serve(std::shared_ptr<void> socket);
  std::unique_ptr<Impl> impl_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::string address_;
  mutable std::mutex mutex_;
  std::vector<HttpRequestRecord> requests_;
  std::thread acceptor_thread_;
  std::vector<std::pair<std::thread, std::shared_ptr<void>>> connections_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace varnox::testlib
