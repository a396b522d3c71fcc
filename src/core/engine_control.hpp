#pragma once
// The engine's user-facing operations: start, stop and reload of the core.
#include <chrono>
#include <optional>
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

// The quit: every start still in the line gives up, and every later one at
// once. Before the quit's stop, so that nothing connects again after it.
void refuse_starts();

// Command `reload_config`: runs the helper's "reload" in every mode (and
// re-applies the desktop proxy for SystemProxy). Answers "Configuration
// reloaded successfully"; "No running process found" without a recorded mode.
asio::awaitable<Result<std::string>> reload_config(platform::AppHandle& app);

// The time since the previous reload's entry (nothing on the first reload of
// the launch); records now as the latest entry.
std::optional<std::chrono::steady_clock::duration> note_reload_entry();

// The run loop's exit: clears the desktop proxy when a SystemProxy core is
// still recorded. Blocking; main thread.
void cleanup_on_shutdown();

}  // namespace varnox::core
