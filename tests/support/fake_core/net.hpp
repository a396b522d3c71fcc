#pragma once
// Outgoing connections of the stand-in core. It connects directly, and only
// to loopback destinations: tests must never reach beyond this machine.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace fake_core {

struct Traffic {
  std::uint64_t up = 0;    // client to destination
  std::uint64_t down = 0;  // destination to client
};

// The loopback address a host names, or nothing for any other host.
std::optional<asio::ip::address> loopback_address(const std::string& host);

// Connects to a loopback destination; `ec` is set on failure
// (asio::error::access_denied for a destination that is not loopback).
asio::awaitable<asio::ip::tcp::socket> connect_loopback(const std::string& host, std::uint16_t port,
                                                        asio::error_code& ec);

// Copies bytes both ways until both directions have ended.
asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& remote, Traffic& traffic);

}  // namespace fake_core
