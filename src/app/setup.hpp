#pragma once
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::app {
// The setup hook: runs once when the event loop is ready.
VoidResult app_setup(platform::AppHandle& app);
}  // namespace varnox::app
