#pragma once
// The platform engine's mode-specific stop ("PlatformEngine::stop" in log
// lines), used by the stop command and to undo a failed launch.
#include <chrono>

#include <asio/awaitable.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

// The pause after SIGTERM that gives a child-process core time to exit.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Marks the record as stopping and takes its child out; then, by the recorded
// mode: TunProxy runs the helper's "stop-tun" with the captured DNS pair
// (waited for on this worker); SystemProxy clears the desktop proxy and then,
// like ManualProxy, sends SIGTERM and pauses 500 ms. Only the TUN branch can
// fail.
asio::awaitable<VoidResult> platform_stop(platform::AppHandle& app);

}  // namespace varnox::engine
