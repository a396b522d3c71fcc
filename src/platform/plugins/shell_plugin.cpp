/*
 * Answers a page's shell commands. Only "open" can lead to a launch, through open_url_in_desktop
 * with this plugin's scope and launcher; the run and child-process commands check their main
 * argument and then answer with an error.
 */
#include "platform/plugins/shell_plugin.hpp"

#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {

ShellPlugin::ShellPlugin(std::span<const std::string_view> open_allow, DesktopLauncher launch)
    : scope_(open_allow), launch_(std::move(launch)) {
  // Calling an empty std::function throws, so a missing launcher is replaced here once.
  if (!launch_) launch_ = [](const CommandSpec& spec) { return spawn_detached(spec); };
}

bool ShellPlugin::invoke(AppHandle&, PluginCall& call) {
  const std::string& command = call.command;
  if (command == "open") {
    auto path = required_arg<std::string>("shell", call, "path");
    if (!path) return call.respond(tl::unexpected(path.error())), true;
    // required_arg has already proved that args is an object, so it can be indexed here. A null
    // "with" counts as absent.
    if (call.args.contains("with") && !call.args["with"].is_null())
      return call.respond(Err("invalid args `with` for command `plugin:shell|open`: choosing the program is not allowed")),
             true;
    auto opened = open_url_in_desktop(scope_, launch_, *path);
    call.respond(opened ? Result<nlohmann::json>(nullptr) : tl::unexpected(opened.error()));
    return true;
  }
  if (command == "execute" || command == "spawn") {
    // Read first so that a missing program is reported as an argument error, not as a scope
    // refusal.
    auto program = required_arg<std::string>("shell", call, "program");
    if (!program) return call.respond(tl::unexpected(program.error())), true;
    call.respond(Errf("program not allowed on the configured shell scope: {}", *program));
    return true;
  }
  if (command == "kill" || command == "stdin_write") {
    auto pid = required_arg<long long>("shell", call, "pid");
    if (!pid) return call.respond(tl::unexpected(pid.error())), true;
    call.respond(Errf("no child process with pid {} was started by a page", *pid));
    return true;
  }
  return false;
}

}  // namespace varnox::platform
