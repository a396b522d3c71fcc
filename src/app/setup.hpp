#pragma once
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::app {
// The setup hook: runs once on the main thread when the event loop is ready.
// Only the updater's registration can fail it; every other step logs its
// failure and the start goes on.
VoidResult app_setup(platform::AppHandle& app);

// Starts the background work that start-up leaves until the main window's
// page has loaded (at the latest a few seconds after the setup): once, from
// any thread; nothing before the setup has run.
void start_deferred_start_up(platform::AppHandle& app);
}  // namespace varnox::app
