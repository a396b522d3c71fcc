#pragma once
// The system clipboard: "plugin:clipboard-manager|write_text" {text}.
#include "platform/plugin.hpp"

namespace varnox::platform {

class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
