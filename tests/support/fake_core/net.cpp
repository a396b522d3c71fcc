/*
 * Opens outgoing TCP connections to loopback addresses and copies bytes between two connected
 * sockets. connect_loopback passes the host through loopback_address before it connects, and no
 * name is looked up: "localhost" is mapped by hand and anything else must be a literal address.
 * relay runs one pump for each direction; the caller's sockets and counters must outlive it.
 */
#include "net.hpp"

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace fake_core {

using asio::ip::tcp;

std::optional<asio::ip::address> loopback_address(const std::string& host) {
  if (host == "localhost") return asio::ip::make_address("127.0.0.1");
  std::string h = host;
  // Turns "[::1]" into "::1", because make_address takes no brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  asio::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (ec || !addr.is_loopback()) return std::nullopt;
  return addr;
}

asio::awaitable<tcp::socket> connect_loopback(const std::string& host, std::uint16_t port, asio::error_code& ec) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto addr = loopback_address(host);
  if (!addr) {
    ec = asio::error::access_denied;
    co_return socket;
  }
  ec = {};
  co_await socket.async_connect(tcp::endpoint(*addr, port), asio::redirect_error(asio::use_awaitable, ec));
  co_return socket;
}

namespace {

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t& counter) {
  std::array<char, 16384> buffer;
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    counter += n;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ignored;
  // Passes the end of input on as a half-close, so the receiver sees it while the opposite pump
  // can go on copying.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& remote, Traffic& traffic) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(client, remote, traffic.up) && pump(remote, client, traffic.down));
}

}  // namespace fake_core
