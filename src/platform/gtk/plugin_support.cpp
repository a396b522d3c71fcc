/*
 * Gives plugins access to the GTK window manager and answers their calls from the main thread.
 */
#include "platform/gtk/plugin_support.hpp"

namespace varnox::platform {

void answer_on_main(PluginCall& call, std::function<Result<nlohmann::json>()> fn) {
  // The callback is copied out of the call because a posted closure may run after this function
  // has returned.
  auto run = [respond = call.respond, fn = std::move(fn)] {
    Result<nlohmann::json> result = Err("internal error");
    try {
      // An exception becomes an error answer, so the caller still hears back.
      result = fn();
    } catch (const std::exception& e) {
      result = Err(e.what());
    }
    respond(std::move(result));
  };
  if (on_main_thread()) {
    run();
  } else {
    post_to_main(std::move(run));
  }
}

Result<WindowManager*> window_manager(AppHandle& app) {
  auto* windows = dynamic_cast<WindowManager*>(app.windows());
  if (!windows) return Err("no application window manager");
  return windows;
}

Result<WindowManager::Entry> window_entry(AppHandle& app, const std::string& label) {
  auto windows = window_manager(app);
  if (!windows) return tl::unexpected(windows.error());
  return (*windows)->entry(label);
}

}  // namespace varnox::platform
