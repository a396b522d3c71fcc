#pragma once
// A small threaded HTTP/1.1 server on a loopback address, plain or TLS, one
// request per connection. Handlers write raw response bytes, so tests can
// send exactly the headers (duplicates, odd bytes) and timing they need.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace netlib {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  const std::string* header(const std::string& name) const;
};

class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  virtual bool write(const std::string& bytes) = 0;
  // Sleeps up to `ms`; false when the server is stopping.
  virtual bool pause(int ms) = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// "HTTP/1.1 <status> X\r\n" + headers + content-length + body.
std::string http_response(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

struct TlsFiles {
  std::string cert_chain;  // PEM
  std::string key;         // PEM
};

class HttpServer {
 public:
  // Listens on address:port (0: any free port).
  HttpServer(const std::string& address, std::uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();

  void route(const std::string& path, HttpHandler handler);  // path without query
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http(s)://<address>:<port>"
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace netlib
