#pragma once
// A display of a test's own: Xvfb on a free display number and, when asked,
// a window manager (openbox) on it, so that a test can minimise windows
// without disturbing the other suites, which share the run's display.
#include <sys/types.h>

#include <string>

namespace varnox::testing {

class PrivateDisplay {
 public:
  explicit PrivateDisplay(bool with_window_manager);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":<n>"
  const std::string& name() const noexcept { return name_; }

 private:
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
  std::string name_;
};

}  // namespace varnox::testing
