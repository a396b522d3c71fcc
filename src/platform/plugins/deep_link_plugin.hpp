#pragma once
// "plugin:deep-link|get_current": the link the program was started with.
// The URL schemes are registered with the desktop by the .desktop entry
// (x-scheme-handler), never at run time; links that arrive while the program
// runs come through the single-instance hand-over instead.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// The start-up link: found only when the command line holds exactly one
// argument after the program path and it parses as a URL of one of
// `schemes` (compared without regard to case).
std::optional<std::vector<std::string>> find_start_up_links(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& schemes);

class DeepLinkPlugin : public Plugin, public std::enable_shared_from_this<DeepLinkPlugin> {
 public:
  // `argv`: the process command line; empty reads the running process's own.
  explicit DeepLinkPlugin(std::vector<std::string> schemes, std::vector<std::string> argv = {});

  std::string_view name() const override { return "deep-link"; }
  // Finds the start-up link, makes the plugin reachable as managed state
  // (app.try_state<DeepLinkPlugin>()) and raises "deep-link://new-url" for it.
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;

  // The links found on the start-up command line; none when there was none.
  std::optional<std::vector<std::string>> get_current() const { return current_; }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> argv_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace varnox::platform
