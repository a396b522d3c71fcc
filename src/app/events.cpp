#include "app/events.hpp"

namespace varnox::app {

void on_window_event(platform::AppHandle&, platform::WindowEvent&) {}
void on_menu_event(platform::AppHandle&, const std::string&) {}
void on_run_event(platform::AppHandle&, platform::RunEvent) {}

}  // namespace varnox::app
