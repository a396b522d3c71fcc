#pragma once
// Network probe commands for the interface: captive portal, reachability
// through the running core, the LAN address, and opening a portal page.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/http_client.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::commands {

// 10 s per request, redirects never followed, direct connections only.
Result<HttpClient> build_no_redirect_client();

// Command `check_captive_portal_status`: 0 no portal, 1 portal, -1 unknown.
asio::awaitable<std::int8_t> check_captive_portal_status(platform::AppHandle& app);

// Command `get_captive_redirect_url`: the portal's login address, or
// CAPTIVE_REDIRECT_ENDPOINT.
asio::awaitable<std::string> get_captive_redirect_url(platform::AppHandle& app);

// Command `open_browser`: stops the engine, then opens an http(s) address in
// the default browser; "Failed to open browser: {}" otherwise.
asio::awaitable<VoidResult> open_browser(platform::AppHandle& app, std::string url);

// Command `ping_google`: whether REACHABILITY_CHECK_URL answers 2xx through
// the core's mixed port.
asio::awaitable<bool> ping_google(platform::AppHandle& app);

// Command `get_lan_ip`: the first non-loopback IPv4 address, or "".
asio::awaitable<Result<std::string>> get_lan_ip(platform::AppHandle& app);

// The opener's scope: only web addresses may be handed to the desktop.
bool is_web_url(std::string_view url);

}  // namespace varnox::commands
