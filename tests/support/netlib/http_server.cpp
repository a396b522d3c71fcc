/*
 * Serves HTTP/1.1 over plain TCP or TLS with blocking calls, one thread to accept and one for each
 * connection. handle sets up the stream, serve parses the request head, records it and runs the
 * handler routed to its path, and the connection then ends. Impl::mutex guards routes, requests
 * and stopping, and pause waits on it too, so it must not be held while a handler runs. The
 * destructor sets stopping, wakes the waiting threads and joins them.
 */
#include "netlib/http_server.hpp"

#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <istream>

namespace netlib {

const std::string* HttpRequest::header(const std::string& name) const {
  // Searches from the back, so the last of several equal names wins. The name must be given in
  // lower case, and the pointer lives only as long as the request's headers.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

std::string http_response(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

struct HttpServer::Impl {
  std::string address;
  bool tls = false;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;
  std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, HttpHandler> routes;
  std::vector<HttpRequest> requests;
  std::vector<std::thread> connections;

  // What a handler gets to write with; it refers to serve's stream, so a handler must not keep it
  // after returning.
  template <class Stream>
  struct Connection final : HttpConnection {
    Connection(Impl& impl, Stream& stream) : impl_(impl), stream_(stream) {}
    bool write(const std::string& bytes) override {
      asio::error_code ec;
      asio::write(stream_, asio::buffer(bytes), ec);
      return !ec;
    }
    bool pause(int ms) override {
      std::unique_lock lock(impl_.mutex);
      // wait_for returns the predicate: false after a full wait, so pause gives true, and true
      // once stopping is set, so pause gives false.
      return !impl_.stopping_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return impl_.stopping; });
    }
    Impl& impl_;
    Stream& stream_;
  };

  template <class Stream>
  void serve(Stream& stream) {
    asio::streambuf buffer;
    asio::error_code ec;
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buffer);
    HttpRequest request;
    std::string line;
    std::getline(in, line);
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    // "GET /a?x=1 HTTP/1.1" gives method "GET" and target "/a?x=1"; a line with fewer than two
    // spaces is dropped without a reply.
    if (first == line.npos || second == line.npos) return;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    // getline removes the \n but leaves the \r, so the blank line that ends the head reads as
    // "\r".
    while (std::getline(in, line) && line != "\r") {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == line.npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(name, value);
    }
    // Copied out under the lock and called after it is released, so handlers can pause and other
    // connections can go on.
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      const std::string path = request.target.substr(0, request.target.find('?'));
      auto it = routes.find(path);
      // An exact path comes first, then the "*" route, then the 404 below.
      if (it == routes.end()) it = routes.find("*");
      if (it != routes.end()) handler = it->second;
    }
    Connection<Stream> connection(*this, stream);
    if (handler) {
      handler(request, connection);
    } else {
      connection.write(http_response(404, "not found"));
    }
  }

  void handle(asio::ip::tcp::socket socket) {
    if (!tls) {
      serve(socket);
      asio::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      return;
    }
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *ssl);
    asio::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    serve(stream);
    stream.shutdown(ec);
  }
};

HttpServer::HttpServer(const std::string& address, std::uint16_t port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  impl_->tls = tls.has_value();
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert_chain);
    impl_->ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks the port, so the real one is read back.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      asio::error_code ec;
      asio::ip::tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      std::lock_guard lock(impl->mutex);
      // Checked under the mutex: the destructor's own connection arrives with stopping set and is
      // dropped here instead of getting a thread.
      if (impl->stopping) return;
      if (ec) continue;
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->handle(std::move(s)); });
    }
  });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  asio::error_code ignored;
  // Wake the blocking accept with a connection of our own.
  {
    asio::ip::tcp::socket poke(impl_->io);
    poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address(impl_->address), port_), ignored);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ignored);
  // The accept thread was joined first, so the list no longer changes here.
  for (auto& connection : impl_->connections) connection.join();
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

std::string HttpServer::base_url() const {
  return std::string(impl_->tls ? "https://" : "http://") + impl_->address + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace netlib
