#pragma once
// Window operations by label, as the system's code sees them. The GTK
// application implements it; every call may come from any thread and is
// carried out on the main thread (calls from the main thread run at once).
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace varnox::platform {

struct WindowOptions {
  std::string label;
  std::string url;  // page of the application's own scheme, e.g. "index.html?windowTag=x"
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool visible = true;
  bool center = false;
};

class WindowApi {
 public:
  virtual ~WindowApi() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual VoidResult create(const WindowOptions& options) = 0;
  virtual VoidResult show(const std::string& label) = 0;
  virtual VoidResult hide(const std::string& label) = 0;
  virtual VoidResult minimize(const std::string& label) = 0;
  virtual VoidResult unminimize(const std::string& label) = 0;
  virtual VoidResult set_focus(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual VoidResult open_devtools(const std::string& label) = 0;
  virtual VoidResult close(const std::string& label) = 0;
  virtual VoidResult destroy(const std::string& label) = 0;
  // Outer position and size in physical pixels, and the scale factor.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
  };
  virtual Result<Geometry> geometry(const std::string& label) = 0;
  // The monitor the window is on, in physical pixels; nothing when the
  // toolkit knows of none.
  struct Monitor {
    std::optional<std::string> name;
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
  };
  virtual Result<std::optional<Monitor>> current_monitor(const std::string&) {
    return tl::unexpected(std::string("no monitor information"));
  }
  // Labels of the open windows, in the toolkit's own (unspecified) order.
  virtual std::vector<std::string> labels() { return {}; }
};

}  // namespace varnox::platform
