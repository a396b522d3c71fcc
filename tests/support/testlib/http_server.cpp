#include "testlib/http_server.hpp"

#include <sys/socket.h>

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace varnox::testlib {
using asio::ip::tcp;
namespace {

bool iequals(const std::string& a, const std::string& b) {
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

class ChunkWriter : public StreamWriter {
 public:
  explicit ChunkWriter(tcp::socket& socket) : socket_(socket) {}
  bool write(const std::string& piece) override {
    if (piece.empty() || broken_) return !broken_;
    std::ostringstream chunk;
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    asio::error_code ec;
    asio::write(socket_, asio::buffer(chunk.str()), ec);
    broken_ = static_cast<bool>(ec);
    return !broken_;
  }
  void finish() {
    asio::error_code ec;
    if (!broken_) asio::write(socket_, asio::buffer(std::string("0\r\n\r\n")), ec);
  }

 private:
  tcp::socket& socket_;
  bool broken_ = false;
};

}  // namespace

std::string HttpRequestRecord::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

HttpServer::HttpServer(Handler handler, const std::string& address)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)), address_(address) {
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(impl_->io);
      asio::error_code ec;
      impl_->acceptor.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back(std::thread([this, socket] { serve(socket); }), socket);
    }
  });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  asio::error_code ec;
  impl_->acceptor.cancel(ec);
  impl_->acceptor.close(ec);
  // Closing does not wake a blocked accept everywhere; a connection does.
  try {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address(address_), port_), ec);
  } catch (...) {
  }
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  // Cut open connections so that streaming handlers see a gone client.
  std::vector<std::pair<std::thread, std::shared_ptr<void>>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& [thread, raw] : connections) {
    ::shutdown(std::static_pointer_cast<tcp::socket>(raw)->native_handle(), SHUT_RDWR);
    thread.join();
  }
}

std::string HttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<HttpRequestRecord> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve(std::shared_ptr<void> raw) {
  auto socket = std::static_pointer_cast<tcp::socket>(raw);
  asio::error_code ec;
  asio::streambuf buffer;
  asio::read_until(*socket, buffer, "\r\n\r\n", ec);
  if (ec) return;
  std::istream in(&buffer);
  HttpRequestRecord request;
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  std::size_t content_length = 0;
  while (std::getline(in, line) && line != "\r" && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (iequals(request.headers.back().first, "content-length"))
      content_length = std::stoul(request.headers.back().second);
  }
  // Part of the body may already sit in the buffer.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.size() < content_length) {
    std::string rest(content_length - body.size(), '\0');
    asio::read(*socket, asio::buffer(rest), ec);
    body += rest;
  }
  request.body = body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  HttpReply reply = handler_(request);
  std::ostringstream head;
  head << "HTTP/1.1 " << reply.status << " " << reply.reason << "\r\n";
  for (const auto& [k, v] : reply.headers) head << k << ": " << v << "\r\n";
  if (reply.stream) head << "Transfer-Encoding: chunked\r\n";
  else head << "Content-Length: " << reply.body.size() << "\r\n";
  head << "Connection: close\r\n\r\n";
  asio::write(*socket, asio::buffer(head.str()), ec);
  if (ec) return;
  if (reply.stream) {
    ChunkWriter writer(*socket);
    reply.stream(writer);
    writer.finish();
  } else if (request.method != "HEAD") {
    asio::write(*socket, asio::buffer(reply.body), ec);
  }
  socket->shutdown(tcp::socket::shutdown_both, ec);
}

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace varnox::testlib
