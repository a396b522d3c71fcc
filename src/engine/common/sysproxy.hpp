#pragma once
// The engine's side of the desktop proxy: points the desktop-wide proxy at
// the core's mixed port on 127.0.0.1 and switches it off again, reporting
// progress to the pages through the "backend-log" event ([level, message],
// level 0 for information and 1 for an error).
//
// Every function here blocks the calling thread while the desktop tools run,
// one after the other; none suspends, so they are plain functions callable
// from a runtime worker's coroutine and from the main thread alike.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

inline constexpr std::string_view kProxyHost = "127.0.0.1";
inline constexpr std::string_view kBypassList =
    "localhost,127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,172.29.0.0/16,::1";
inline constexpr std::string_view kBackendLogEvent = "backend-log";

// Sets the desktop proxy to 127.0.0.1 and the mixed port read afresh from
// "config.json". Fails with the library's error text.
VoidResult set_system_proxy(const platform::AppHandle& app);

// Switches the desktop proxy off, keeping host, port and bypass. Fails with
// "clear system proxy failed: ...".
VoidResult clear_system_proxy(const platform::AppHandle& app);

// The desktop proxy as the desktop reports it now: switched on or not, and
// the host and port it names. Fails with the library's error text.
struct DesktopProxy {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
};
Result<DesktopProxy> platform_get_system_proxy();

// The same two without events or log lines.
VoidResult platform_set_system_proxy(std::uint16_t port, std::string_view bypass);
VoidResult platform_clear_system_proxy();

}  // namespace varnox::engine
