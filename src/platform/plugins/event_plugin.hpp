#pragma once
// "plugin:event|emit_to" {target, event, payload}: an event for one window's page
// and the backend's listeners ("emit" is the bridge's own).
#include "platform/plugin.hpp"

namespace varnox::platform {

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
