#include "platform/plugins/app_plugin.hpp"

#include <cstdlib>

#include "platform/plugins/base64.hpp"

namespace varnox::platform {

bool AppPlugin::invoke(AppHandle&, PluginCall& call) {
  const std::string& command = call.command;
  if (command == "name") {
    call.respond(facts_.name);
  } else if (command == "version") {
    call.respond(facts_.version);
  } else if (command == "identifier") {
    call.respond(facts_.identifier);
  } else if (command == "framework_version") {
    call.respond(std::string(kFrameworkVersion));
  } else if (command == "default_window_icon") {
    if (facts_.icon_png.empty()) {
      call.respond(nullptr);
    } else {
      call.respond(base64_encode(
          std::string_view(reinterpret_cast<const char*>(facts_.icon_png.data()), facts_.icon_png.size())));
    }
  } else if (command == "bundle_type") {
    // Installed from the .deb unless run as an AppImage.
    call.respond(std::getenv("APPIMAGE") ? "AppImage" : "Deb");
  } else if (command == "supports_multiple_windows") {
    call.respond(true);
  } else if (command == "register_listener" || command == "remove_listener") {
    // Application-level listeners (a back button and the like) have no
    // source on this desktop; registering one is accepted and never fires.
    call.respond(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace varnox::platform
