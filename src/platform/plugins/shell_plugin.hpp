#pragma once
// "plugin:shell|<command>" as pages may use it: "open" {path} opens an
// address of the scope with the desktop's default program. Pages may run no
// programs: "execute" and "spawn" are refused for every program (the
// sidecar core is started by the backend, never by a page), and "kill" and
// "stdin_write" find no child of theirs.
#include <span>
#include <string_view>

#include "platform/plugins/opener_plugin.hpp"

namespace varnox::platform {

class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(std::span<const std::string_view> open_allow, DesktopLauncher launch = {});
  std::string_view name() const override { return "shell"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  UrlPatternScope scope_;
  DesktopLauncher launch_;
};

}  // namespace varnox::platform
