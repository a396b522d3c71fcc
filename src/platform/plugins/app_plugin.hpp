#pragma once
// "plugin:app|<command>": facts about the application itself.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

struct AppFacts {
  std::string name;
  std::string version;
  std::string identifier;
  std::vector<std::uint8_t> icon_png;  // the default window icon; empty: none
};

// The version of this framework, answered to "framework_version".
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(AppFacts facts) : facts_(std::move(facts)) {}
  std::string_view name() const override { return "app"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  AppFacts facts_;
};

}  // namespace varnox::platform
