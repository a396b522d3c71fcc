// The mixed inbound: the first byte tells SOCKS5 (0x05) from HTTP.
#include <array>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core.hpp"
#include "http.hpp"
#include "serve.hpp"

namespace fake_core {

using asio::ip::tcp;

namespace {

// Reads the current configuration, so after a reload even open connections log under the new tag.
std::string tag_of(Core& core) { return "inbound/mixed[" + core.config().mixed_tag + "]: "; }

// Handles one SOCKS5 connection: greeting, request, connect, then relay. A read error just
// returns, and the socket closes when serve_mixed() ends.
asio::awaitable<void> serve_socks5(Core& core, tcp::socket& client) {
  asio::error_code ec;
  // Every read starts at offset 0 and overwrites the last one, so values needed later are copied
  // out first. The largest read is 255 bytes, the most a one-byte count can ask for.
  std::array<std::uint8_t, 262> buf{};
  // Greeting: version, method count, methods. Only "no authentication".
  co_await asio::async_read(client, asio::buffer(buf, 2), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The offered methods must be drained, or the request that follows would be read from the wrong
  // byte.
  co_await asio::async_read(client, asio::buffer(buf, buf[1]), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::uint8_t method_ok[2] = {5, 0};
  co_await asio::async_write(client, asio::buffer(method_ok), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  // Request: version, command, reserved, address type, address, port.
  co_await asio::async_read(client, asio::buffer(buf, 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::uint8_t command = buf[1];
  const std::uint8_t atyp = buf[3];
  std::string host;
  // Type 1 is IPv4 with 4 bytes, type 4 is IPv6 with 16, and type 3 is a name with a length byte
  // in front.
  if (atyp == 1 || atyp == 4) {
    std::size_t len = atyp == 1 ? 4 : 16;
    co_await asio::async_read(client, asio::buffer(buf, len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (atyp == 1) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(buf.begin(), 4, b.begin());
      host = asio::ip::address_v4(b).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(buf.begin(), 16, b.begin());
      host = asio::ip::address_v6(b).to_string();
    }
  } else if (atyp == 3) {
    co_await asio::async_read(client, asio::buffer(buf, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::size_t len = buf[0];
    co_await asio::async_read(client, asio::buffer(buf, len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    host.assign(reinterpret_cast<const char*>(buf.data()), len);
  } else {
    // The address length is unknown for other types, so the port cannot be found and the
    // connection closes without a reply.
    co_return;
  }
  co_await asio::async_read(client, asio::buffer(buf, 2), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The port comes high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);

  auto reply = [&](std::uint8_t code) -> asio::awaitable<void> {
    const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::error_code wec;
    co_await asio::async_write(client, asio::buffer(r), asio::redirect_error(asio::use_awaitable, wec));
  };
  if (command != 1) {
    co_await reply(7);  // command not supported
    co_return;
  }
  core.logger().info(tag_of(core) + "inbound connection to " + host + ":" + std::to_string(port));
  tcp::socket remote = co_await connect_loopback(host, port, ec);
  if (ec) {
    core.logger().error(tag_of(core) + "connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
    // Code 2 means refused by rule and 5 connection refused; failures other than access_denied are
    // reported as 5.
    co_await reply(ec == asio::error::access_denied ? 2 : 5);
    co_return;
  }
  // The reply must go out before the relay starts, or the client would take the destination's
  // first bytes for it.
  co_await reply(0);
  co_await relay(client, remote, core.traffic());
}

// Splits "host:port" / "[v6]:port"; `fallback` when no port is given.
bool split_host_port(const std::string& text, std::uint16_t fallback, std::string& host, std::uint16_t& port) {
  auto colon = text.rfind(':');
  auto bracket = text.rfind(']');
  // A colon inside brackets belongs to the address: "[::1]" gets the fallback port, while
  // "[::1]:8080" gives "::1" and 8080. An empty port, 0 or 65536 is rejected.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    host = text;
    port = fallback;
  } else {
    host = text.substr(0, colon);
    try {
      int p = std::stoi(text.substr(colon + 1));
      if (p <= 0 || p > 65535) return false;
      port = static_cast<std::uint16_t>(p);
    } catch (...) {
      return false;
    }
  }
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// Serves one proxy request, either a CONNECT tunnel or a plain request with an absolute target. An
// unreadable request closes the connection without an answer.
asio::awaitable<void> serve_http(Core& core, tcp::socket& client, asio::streambuf& buffer) {
  asio::error_code ec;
  auto request = co_await read_request(client, buffer);
  if (!request) co_return;
  std::string host, path = "/";
  std::uint16_t port = 80;
  bool tunnel = request->method == "CONNECT";
  bool ok;
  if (tunnel) {
    ok = split_host_port(request->target, 443, host, port);
  } else {
    // Absolute form: http://host[:port]/path
    const std::string prefix = "http://";
    ok = request->target.rfind(prefix, 0) == 0;
    if (ok) {
      std::string rest = request->target.substr(prefix.size());
      // "localhost:8080/a?b=1" splits into host and port before the slash and path "/a?b=1" from
      // it on, query included. Without a slash the path stays "/".
      auto slash = rest.find('/');
      if (slash != std::string::npos) path = rest.substr(slash);
      ok = split_host_port(rest.substr(0, slash), 80, host, port);
    }
  }
  auto answer = [&](int status) -> asio::awaitable<void> {
    std::string r = make_response(status, "", "text/plain", "Connection: close\r\n");
    asio::error_code wec;
    co_await asio::async_write(client, asio::buffer(r), asio::redirect_error(asio::use_awaitable, wec));
  };
  if (!ok) {
    co_await answer(400);
    co_return;
  }
  core.logger().info(tag_of(core) + "inbound connection to " + host + ":" + std::to_string(port));
  tcp::socket remote = co_await connect_loopback(host, port, ec);
  if (ec) {
    core.logger().error(tag_of(core) + "connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
    co_await answer(ec == asio::error::access_denied ? 403 : 502);
    co_return;
  }
  if (tunnel) {
    // Written by hand because make_response() would add content headers, and after this blank line
    // the stream belongs to the tunnel.
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(established), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  } else {
    // Forward one request in origin form; the connection then just relays.
    std::string head = request->method + " " + path + " HTTP/1.1\r\n";
    // Proxy and connection headers concern only this hop. The names are already lower case, so
    // plain comparisons are enough.
    for (const auto& [name, value] : request->headers)
      if (name.rfind("proxy-", 0) != 0 && name != "connection") head += name + ": " + value + "\r\n";
    head += "connection: close\r\n\r\n";
    // read_request() has already taken the body out of the buffer, so it has to be sent along with
    // the head.
    head += request->body;
    co_await asio::async_write(remote, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    core.traffic().up += head.size();
  }
  // Bytes the client sent past the head belong to the destination.
  if (buffer.size() > 0) {
    core.traffic().up += buffer.size();
    co_await asio::async_write(remote, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    buffer.consume(buffer.size());
    if (ec) co_return;
  }
  co_await relay(client, remote, core.traffic());
}

}  // namespace

// Takes the socket by value: the coroutine owns it, which keeps the references held by the two
// handlers valid until they finish.
asio::awaitable<void> serve_mixed(Core& core, tcp::socket client) {
  asio::streambuf buffer;
  asio::error_code ec;
  // Peek at the first byte without consuming it.
  std::uint8_t first = 0;
  // The byte has to stay in the socket because both handlers read their protocol from its very
  // start.
  co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // An HTTP method starts with a printable character, so it cannot be mistaken for the value 5.
  if (first == 5)
    co_await serve_socks5(core, client);
  else
    co_await serve_http(core, client, buffer);
}

}  // namespace fake_core
