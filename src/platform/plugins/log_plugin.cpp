/*
 * Points the application log at a file in the log directory during setup, then turns each page's
 * "log" command into a record with a level, target and message.
 */
#include "platform/plugins/log_plugin.hpp"

#include "platform/log.hpp"
#include "platform/log_setup.hpp"

namespace varnox::platform {

VoidResult LogPlugin::setup(AppHandle& app) {
  log::LogConfig config;
  config.directory = app.paths().log_dir;
  config.file_name = file_name_;
  log::configure(config);
  return {};
}

bool LogPlugin::invoke(AppHandle&, PluginCall& call) {
  if (call.command != "log") return false;
  // Page records carry the page's own target; the filter decides as for any.
  const auto level = call.args.value("level", 3);
  const auto target = call.args.value("location", std::string("webview"));
  const auto message = call.args.value("message", std::string());
  // No number is refused: 9 gives Error, 0 gives Trace, and a missing level, read as 3, gives
  // Info.
  const log::Level mapped = level >= 5   ? log::Level::Error
                            : level == 4 ? log::Level::Warn
                            : level == 3 ? log::Level::Info
                            : level == 2 ? log::Level::Debug
                                         : log::Level::Trace;
  if (log::enabled(mapped, target)) log::write(mapped, target, message);
  // The page gets its answer even when the filter drops the record.
  call.respond(nullptr);
  return true;
}

}  // namespace varnox::platform
