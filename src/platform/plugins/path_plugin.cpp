/*
 * Turns a directory name and an optional relative part into one path string for a page. The
 * arithmetic commands are answered with an error, and other unknown commands return false
 * unanswered.
 */
#include "platform/plugins/path_plugin.hpp"

#include <set>

#include "platform/plugins/fs_plugin.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace {
// Granted to pages, which do this arithmetic themselves.
const std::set<std::string, std::less<>> kPageSide = {"basename", "dirname", "extname", "is_absolute",
                                                      "join",     "normalize", "resolve"};
}  // namespace

bool PathPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (kPageSide.contains(call.command)) {
    call.respond(Errf("command plugin:path|{} not implemented", call.command));
    return true;
  }
  if (call.command != "resolve_directory") return false;
  auto directory = required_arg<std::string>("path", call, "directory");
  // The comma expression answers the call and still returns true, since a refused call counts as
  // handled.
  if (!directory) return call.respond(tl::unexpected(directory.error())), true;
  auto path = optional_arg<std::string>("path", call, "path");
  if (!path) return call.respond(tl::unexpected(path.error())), true;
  auto base = base_directory(app.paths(), *directory);
  if (!base) return call.respond(tl::unexpected(base.error())), true;
  // An empty base would turn "a/b" into a path relative to the working directory.
  if (base->empty()) return call.respond(Errf("unknown path: {} is not set", *directory)), true;
  std::filesystem::path out = *base;
  if (*path && !(*path)->empty()) out /= **path;
  // Works on the text alone: "x/./y" becomes "x/y" without touching the disk or following links.
  call.respond(nlohmann::json(out.lexically_normal().string()));
  return true;
}

}  // namespace varnox::platform
