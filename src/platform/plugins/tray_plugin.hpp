#pragma once
// "plugin:tray|<command>": system-tray icons (StatusNotifier indicators) with
// menus built from a page's MenuSpec. An activated menu item reaches the
// application's menu hook (AppHandle::dispatch_menu_event) and the page that
// set the menu ("varnox://menu-event" {id}). Icons are base64 PNG.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

inline constexpr std::string_view kMenuEvent = "varnox://menu-event";

class TrayPlugin final : public Plugin {
 public:
  // `default_icon_png`: the icon of a tray created without one.
  explicit TrayPlugin(std::vector<std::uint8_t> default_icon_png = {});
  ~TrayPlugin() override;
  std::string_view name() const override { return "tray"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
  void on_exit(AppHandle& app) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnox::platform
