#pragma once
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::app {
// The setup hook: runs once on the main thread when the event loop is ready.
// Only the updater's registration can fail it; every other step logs its
// failure and the start goes on.
VoidResult app_setup(platform::AppHandle& app);
}  // namespace varnox::app
