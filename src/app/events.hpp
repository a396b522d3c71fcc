#pragma once
// Window, menu and run-loop events.
#include <string>

#include "platform/application.hpp"

namespace varnox::app {
void on_window_event(platform::AppHandle& app, platform::WindowEvent& event);
void on_menu_event(platform::AppHandle& app, const std::string& id);
void on_run_event(platform::AppHandle& app, platform::RunEvent event);
}  // namespace varnox::app
