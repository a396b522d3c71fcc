#pragma once
// The engine's user-facing operations: start, stop and reload of the core.
#include <string>

#include <asio/awaitable.hpp>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::core {

// Command `start`: frees the ports, launches the core in `mode` with the
// configuration at `path` and returns before it is ready.
asio::awaitable<VoidResult> start(platform::AppHandle& app, std::string path, engine::ProxyMode mode);

// Command `stop`: stops whatever the process record holds; never fails.
// Emits "status-changed" with a null payload when finished.
asio::awaitable<void> stop(platform::AppHandle& app);

// Command `reload_config`.
asio::awaitable<Result<std::string>> reload_config(platform::AppHandle& app);

// The run loop's exit: clears the desktop proxy when a SystemProxy core is
// still recorded. Blocking; main thread.
void cleanup_on_shutdown(platform::AppHandle& app);

}  // namespace varnox::core
