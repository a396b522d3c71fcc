#pragma once
// A control socket for the display tests, present only in builds with
// VARNOX_ENABLE_TEST_CONTROL and only when VARNOX_TEST_CONTROL names a socket
// path. It lets a test run script in a window's page (as an async function
// body, answered with its JSON result), list windows, close a window as the
// user would, and activate menu items. The socket is created with mode 0600,
// so only the user who runs the application can reach it.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace varnox::platform {

class WindowManager;

class TestControl {
 public:
  using MenuDispatch = std::function<void(const std::string& id)>;
  static std::unique_ptr<TestControl> from_environment(WindowManager& windows);
  static void set_menu_dispatch(MenuDispatch dispatch);
  // A further operation, run on the main thread with the request; it answers
  // the value of "ok", or throws std::runtime_error for "err". Services add
  // theirs (answering a dialog, dropping files) when they start.
  using ExtraOp = std::function<nlohmann::json(WindowManager& windows, const nlohmann::json& request)>;
  static void add_op(const std::string& name, ExtraOp op);
  virtual ~TestControl() = default;
};

}  // namespace varnox::platform
