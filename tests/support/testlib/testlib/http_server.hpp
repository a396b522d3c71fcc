#pragma once
// The tests' loopback HTTP/1.1 server, plain or TLS: one thread accepts, each
// connection gets a thread of its own, one request per connection. A handler
// either answers with a reply (a whole body, or a body streamed with chunked
// transfer encoding for as long as it likes), or writes raw response bytes,
// so that a test can send exactly the headers (duplicates, odd bytes) and
// timing it needs. On destruction every open connection is cut, so streaming
// and pausing handlers see the client gone and return.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnox::testlib {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  HeaderList headers;  // names as the client sent them
  std::string body;
  // The last value of the header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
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
  HeaderList headers;
  std::string body;
  // When set, the body is streamed by this function instead of `body`.
  std::function<void(StreamWriter&)> stream;
};

// The raw side of a connection.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  virtual bool write(const std::string& bytes) = 0;
  // Sleeps up to `ms`; false when the server is stopping.
  virtual bool pause(int ms) = 0;
};

// "HTTP/1.1 <status> X\r\n" + headers + content-length + body, to write raw.
std::string http_response(int status, const std::string& body, const HeaderList& headers = {});

struct TlsFiles {
  std::string cert_chain;  // PEM
  std::string key;         // PEM
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  using RawHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

  // Answers every request with `handler`; listens on address, port chosen by
  // the system.
  explicit HttpServer(Handler handler, const std::string& address = "127.0.0.1");
  // Answers the paths given to route() and 404 to the others; port 0: any
  // free port.
  explicit HttpServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                      std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `path` without the query; "*" for every path without a route of its own.
  void route(const std::string& path, RawHandler handler);

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const;                          // "http(s)://<address>:<port>"
  std::string url(const std::string& path = "/") const;  // base_url() + path
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace varnox::testlib
