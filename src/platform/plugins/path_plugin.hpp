#pragma once
// "plugin:path|resolve_directory": the application directories for pages.
// Path arithmetic is done in the page itself.
#include "platform/plugin.hpp"

namespace varnox::platform {

class PathPlugin : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
