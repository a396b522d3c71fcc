#pragma once
// Native dialogs, modal to the calling window: "plugin:dialog|message",
// "plugin:dialog|open" and "plugin:dialog|save". A chosen path is granted to
// the pages (granted_files.hpp).
#include "platform/plugin.hpp"

namespace varnox::platform {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
