#pragma once
// One monitor per launched core: copies its output to the day's core log
// file, feeds the AppData line buffers, warns about bind failures and, when
// the core ends, cleans up after it, emits "status-changed" and moves the
// engine state.
#include <cstdint>
#include <string_view>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"
#include "platform/child_process.hpp"

namespace varnox::core {

inline constexpr std::string_view kStatusChangedEvent = "status-changed";

// Prepares the log directory and file (rotating older core logs), then spawns
// the monitor task on the shared runtime and returns. `app` must outlive the
// task (it is the application's own handle). `start_epoch` is the epoch of
// the start's Start transition and `launch` what confirm_start() gave it.
void spawn_process_monitor(platform::AppHandle& app, platform::CommandEvents events, engine::ProxyMode mode,
                           std::uint32_t pid, std::uint64_t start_epoch, std::uint64_t launch);

// Warns about a standard-error line that reports a failed bind; only logs.
void scan_stderr_for_bind_error(std::uint32_t pid, std::string_view line);

}  // namespace varnox::core
