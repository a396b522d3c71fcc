#pragma once
// The platform engine's mode-specific stop ("PlatformEngine::stop" in log
// lines), used by the stop command and to undo a failed launch.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"
#include "platform/child_process.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

// The pause after SIGTERM that gives a child-process core time to exit.
inline constexpr std::chrono::milliseconds kStopGrace{500};
// A core ends within tens of milliseconds of SIGTERM; one still there this
// long after it ignores it (it hangs) and gets SIGKILL, then is waited for at
// most kKillWait.
inline constexpr std::chrono::milliseconds kTermGrace{1500};
inline constexpr std::chrono::milliseconds kKillWait{2000};

// Waits until `child` has ended and been reaped, at most `limit`; false when
// it is still there then.
asio::awaitable<bool> wait_child_gone(platform::ChildHandle& child, std::chrono::milliseconds limit);

// Stops a core that was started in `mode`: TunProxy runs the helper's
// "stop-tun" with the captured DNS pair (waited for on this worker);
// SystemProxy clears the desktop proxy and then, like ManualProxy, sends
// SIGTERM to `child` and pauses 500 ms; a core still there kTermGrace after
// the SIGTERM gets SIGKILL. Without a mode nothing is stopped and
// `child` is released without a signal. Only the TUN branch can fail.
// `clear_desktop_proxy`, when given, switches the desktop proxy off in place
// of clear_system_proxy (the caller orders it against newer sets).
asio::awaitable<VoidResult> platform_stop(platform::AppHandle& app, std::optional<ProxyMode> mode,
                                          std::unique_ptr<platform::ChildHandle> child,
                                          std::function<void()> clear_desktop_proxy = {});

}  // namespace varnox::engine
