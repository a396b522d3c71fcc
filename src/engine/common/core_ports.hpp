#pragma once
// The ports the core binds, as the engine needs them before and after a start.
#include <cstdint>
#include <vector>

#include "platform/app_handle.hpp"

namespace varnox::engine {

// The core's control API (127.0.0.1).
inline constexpr std::uint16_t kControlPort = 9191;

// [port, 9191], or [9191] when port is 9191.
std::vector<std::uint16_t> ports_to_free(std::uint16_t port);

// listen_port of the first "mixed"/"mixed" inbound of config.json in the
// configuration directory; 6789 on any failure. Never fails. The file is
// parsed again whenever it changed (another file, size or modification time),
// as the configuration may change between calls.
std::uint16_t mixed_proxy_port(const platform::AppHandle& app);

}  // namespace varnox::engine
