#pragma once
// "plugin:webview|<command>": the webviews by label (list, position, size,
// developer tools).
#include "platform/plugin.hpp"

namespace varnox::platform {

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
