/*
 * Serves HTTP/1.1 to tests over TCP or TLS, with blocking I/O and a thread for each connection.
 * The accept thread stores each connection's thread with its socket; handle wraps the socket in
 * TLS when ssl is set, and serve reads one request with its body, records it and calls the handler
 * for its path. Handlers that return an HttpReply are turned into raw ones by answer_with. The
 * mutex guards the routes, the request log and stopping, and the destructor uses the stored
 * sockets to unblock connection threads before joining them.
 */
#include "testlib/http_server.hpp"

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <istream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace varnox::testlib {
using asio::ip::tcp;
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Sends each piece as one HTTP chunk; after a failed write it stays broken and sends nothing more.
class ChunkWriter : public StreamWriter {
 public:
  explicit ChunkWriter(HttpConnection& connection) : connection_(connection) {}
  bool write(const std::string& piece) override {
    // An empty piece would be written as a chunk of size 0, which ends the body, so it is skipped.
    if (piece.empty() || broken_) return !broken_;
    std::ostringstream chunk;
    // The size is in hex: 26 bytes go out as "1a", the piece and a line end.
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    broken_ = !connection_.write(chunk.str());
    return !broken_;
  }
  void finish() {
    if (!broken_) connection_.write("0\r\n\r\n");
  }

 private:
  HttpConnection& connection_;
  bool broken_ = false;
};

// A reply handler as a raw one.
HttpServer::RawHandler answer_with(HttpServer::Handler handler) {
  return [handler = std::move(handler)](const HttpRequest& request, HttpConnection& connection) {
    HttpReply reply = handler(request);
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.status << " " << reply.reason << "\r\n";
    for (const auto& [k, v] : reply.headers) head << k << ": " << v << "\r\n";
    // A streamed body has no length known in advance, so chunks mark its end instead of
    // Content-Length.
    if (reply.stream) head << "Transfer-Encoding: chunked\r\n";
    else head << "Content-Length: " << reply.body.size() << "\r\n";
    head << "Connection: close\r\n\r\n";
    if (!connection.write(head.str())) return;
    if (reply.stream) {
      ChunkWriter writer(connection);
      reply.stream(writer);
      writer.finish();
    } else if (request.method != "HEAD") {
      // For HEAD the Content-Length above still tells the body's size, but no body follows.
      connection.write(reply.body);
    }
  };
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // Searches from the back, so the last of several equal names wins, whatever their case.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
}

std::string http_response(int status, const std::string& body, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

struct HttpServer::Impl {
  std::string address;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, RawHandler> routes;
  std::vector<HttpRequest> requests;
  // Each connection's thread and socket; the socket is cut on destruction.
  std::vector<std::pair<std::thread, std::shared_ptr<tcp::socket>>> connections;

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
      // True after the full wait; setting stopping ends the wait early and gives false.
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
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    // A request line needs two spaces; when the first is missing, first + 1 wraps to 0 and the
    // second search fails as well.
    if (first == line.npos || second == line.npos) return;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    std::size_t content_length = 0;
    while (std::getline(in, line) && line != "\r" && !line.empty()) {
      const auto colon = line.find(':');
      if (colon == line.npos) continue;
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (iequals(request.headers.back().first, "content-length"))
        content_length = std::stoul(request.headers.back().second);
    }
    // Part of the body may already sit in the buffer.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the missing bytes are read, because the client may keep the connection open while it
    // waits: with Content-Length 10 and 4 bytes buffered, 6 are read.
    if (body.size() < content_length) {
      std::string rest(content_length - body.size(), '\0');
      asio::read(stream, asio::buffer(rest), ec);
      body += rest;
    }
    request.body = std::move(body);
    // Copied under the lock and called without it: pause locks the same mutex, and a slow handler
    // would hold up the other connections.
    RawHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      const std::string path = request.target.substr(0, request.target.find('?'));
      auto it = routes.find(path);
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

  void handle(const std::shared_ptr<tcp::socket>& socket) {
    asio::error_code ec;
    if (!ssl) {
      serve(*socket);
      socket->shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    // Refers to the socket instead of owning it, because the destructor needs the same socket to
    // cut the connection.
    asio::ssl::stream<tcp::socket&> stream(*socket, *ssl);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    serve(stream);
    stream.shutdown(ec);
  }
};

HttpServer::HttpServer(Handler handler, const std::string& address) : HttpServer(address) {
  // The delegated constructor is already accepting, so a request that arrives before this route is
  // set gets the 404 reply.
  route("*", answer_with(std::move(handler)));
}

HttpServer::HttpServer(const std::string& address, std::uint16_t port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert_chain);
    impl_->ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      asio::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl->mutex);
      // The destructor's wake-up connection ends here: stopping is set before it connects.
      if (impl->stopping) return;
      if (ec) continue;
      // Both the thread and the list hold the socket, so its handle stays open for the destructor
      // after handle has returned.
      impl->connections.emplace_back(std::thread([impl, socket] { impl->handle(socket); }), socket);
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
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address(impl_->address), port_), ignored);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ignored);
  // The accept thread has ended: nothing adds to the list any more.
  for (auto& [thread, socket] : impl_->connections) {
    ::shutdown(socket->native_handle(), SHUT_RDWR);
    // The shutdown above makes blocked reads and writes return, so the join does not wait for the
    // client.
    thread.join();
  }
}

void HttpServer::route(const std::string& path, RawHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

std::string HttpServer::base_url() const {
  return std::string(impl_->ssl ? "https://" : "http://") + impl_->address + ":" + std::to_string(port_);
}

std::string HttpServer::url(const std::string& path) const { return base_url() + path; }

std::vector<HttpRequest> HttpServer::requests() const {
  // Hands out a copy, since connection threads may add requests meanwhile.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Binds port 0 on loopback so the system picks a free port, then releases it; nothing reserves it
// afterwards, so another process may take it.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace varnox::testlib
