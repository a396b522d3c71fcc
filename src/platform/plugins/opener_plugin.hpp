#pragma once
// Opening addresses and files with the desktop's default programs:
// "plugin:opener|open_url" {url} (only addresses of the scope's patterns),
// "plugin:opener|open_path" {path} (only paths the file-system scope allows)
// and "plugin:opener|reveal_item_in_dir" {paths}. Choosing the program
// ("with") is refused: pages never name a program to run.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/plugin.hpp"

namespace varnox::platform {

// Address patterns such as "https://*" or "mailto:*": "*" matches any text;
// the scheme is compared without regard to case. Only valid absolute URLs pass.
class UrlPatternScope {
 public:
  explicit UrlPatternScope(std::span<const std::string_view> allow);
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
};

// Starts a desktop tool without waiting for it (xdg-open and the like).
using DesktopLauncher = std::function<VoidResult(const CommandSpec&)>;

// Opens a URL of the scope with xdg-open; the shared body of the opener's
// open_url and the shell's open.
VoidResult open_url_in_desktop(const UrlPatternScope& scope, const DesktopLauncher& launch, const std::string& url);

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::span<const std::string_view> allow, DesktopLauncher launch = {});
  std::string_view name() const override { return "opener"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  UrlPatternScope scope_;
  DesktopLauncher launch_;
};

}  // namespace varnox::platform
