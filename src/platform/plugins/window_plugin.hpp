#pragma once
// "plugin:window|<command>" {label, ...}: the windows as pages see them (state,
// sizes, positions, scale factor, monitors, theme), and the same queries for
// the backend. Sizes and positions are in physical pixels.
#include <optional>
#include <string>

#include "platform/plugin.hpp"

namespace varnox::platform {

struct PhysicalSize {
  int width = 0;
  int height = 0;
};
struct PhysicalPosition {
  int x = 0;
  int y = 0;
};
struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
};

// Any thread; carried out on the main thread. "window not found: <label>"
// for an unknown label.
Result<PhysicalSize> window_inner_size(AppHandle& app, const std::string& label);
Result<PhysicalSize> window_outer_size(AppHandle& app, const std::string& label);
Result<double> window_scale_factor(AppHandle& app, const std::string& label);
// None when the window is on no monitor.
Result<std::optional<MonitorInfo>> window_current_monitor(AppHandle& app, const std::string& label);

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
