#pragma once
// Connection handlers of the two listeners.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace fake_core {

class Core;

// The mixed inbound: HTTP CONNECT, plain HTTP forwarding and SOCKS5.
asio::awaitable<void> serve_mixed(Core& core, asio::ip::tcp::socket client);

// The control API.
asio::awaitable<void> serve_api(Core& core, asio::ip::tcp::socket client);

}  // namespace fake_core
