#include "platform/plugins/event_plugin.hpp"

#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {

bool EventPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command == "listen" || call.command == "unlisten") {
    // Page listeners live in the page itself (core.ts); nothing to keep here.
    call.respond(nullptr);
    return true;
  }
  if (call.command != "emit_to") return false;
  auto target = required_arg<std::string>("event", call, "target");
  if (!target) return call.respond(tl::unexpected(target.error())), true;
  auto event = required_arg<std::string>("event", call, "event");
  if (!event) return call.respond(tl::unexpected(event.error())), true;
  const nlohmann::json payload = call.args.value("payload", nlohmann::json());
  auto windows = app.windows();
  if (windows && !windows->exists(*target)) return call.respond(Errf("window not found: {}", *target)), true;
  // emit_to reaches the target page and the backend listeners.
  if (auto sent = app.emit_to(*target, *event, payload); !sent) return call.respond(tl::unexpected(sent.error())), true;
  call.respond(nullptr);
  return true;
}

}  // namespace varnox::platform
