#pragma once
// A framework service exposed to pages as "plugin:<name>|<command>" and to the
// backend through its own C++ API.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::platform {

struct PluginCall {
  std::string command;       // the part after "plugin:<name>|"
  nlohmann::json args;       // the page's argument object
  std::string window_label;  // the calling window
  // Answers the call once, from any thread: a JSON value, or an error text
  // that becomes the page's rejection.
  std::function<void(Result<nlohmann::json>)> respond;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once when the application is built, in registration order. An
  // error fails the build of the application.
  virtual VoidResult setup(AppHandle& /*app*/) { return {}; }
  // Handles a page call. Returns false (without answering) when the command
  // is not one of this plugin's; the bridge then answers "not found".
  virtual bool invoke(AppHandle& app, PluginCall& call) = 0;
  // Called when the event loop is about to end.
  virtual void on_exit(AppHandle& /*app*/) {}
};

}  // namespace varnox::platform
