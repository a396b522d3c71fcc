#pragma once
// What the toolkit-bound plugins share: the window manager behind the
// handle, and running work on the main thread.
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/gtk/window_manager.hpp"
#include "platform/plugin.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {

// Runs fn on the main thread and waits for its result (at once when already there).
template <class T>
T run_on_main(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  return future.get();
}

// Answers the call with fn's result, computed on the main thread.
void answer_on_main(PluginCall& call, std::function<Result<nlohmann::json>()> fn);

// The GTK window manager; an error when no application runs.
Result<WindowManager*> window_manager(AppHandle& app);
// A window's toolkit objects by label; main thread.
Result<WindowManager::Entry> window_entry(AppHandle& app, const std::string& label);

}  // namespace varnox::platform
