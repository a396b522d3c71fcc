#pragma once
// Bringing the main window forward: for the tray, for deep links and for a
// second start of the program.
#include <string_view>

#include "platform/app_handle.hpp"

namespace varnox::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// Unminimises, shows and focuses the "main" window, in that order; does
// nothing without one. Window failures are ignored.
void show_dashboard(platform::AppHandle& app);

// For a second instance: the main window as above, or without one the focus
// to any open window.
void show_window(platform::AppHandle& app);

}  // namespace varnox::app
