#include "app/app_context.hpp"

#include "app/startup_report.hpp"
#include "app/updater_setup.hpp"
#include "commands/endpoints_defaults.hpp"
#include "config/app_config.hpp"
#include "config/control_api_endpoints.hpp"
#include "config/template_endpoints.hpp"
#include "platform/endpoints.hpp"
#include "varnox/ui_resources.hpp"

namespace varnox::app {
namespace {

// The modules register their defaults on first use; pages get the table once,
// before their first script runs, so every default is registered here first
// and the table the interface reads is complete. A new outside address adds
// its module's registration here.
void register_endpoint_defaults() {
  commands::register_network_endpoints();
  (void)updater_config();
  (void)STARTUP_REPORT_URL();
}

}  // namespace

Result<platform::AppConfig> build_app_context() {
  platform::AppConfig context;
  context.identifier = std::string(config::kIdentity.identifier);
  context.product_name = std::string(config::kIdentity.product_name);
  context.version = std::string(config::kIdentity.version);
  context.scheme = "varnox";
  context.resource_prefix = "/cloud/quorlet/varnox/ui";
  context.resource = varnox_ui_get_resource();
  // The main window starts hidden; the setup shows it unless the start is silent.
  platform::WindowOptions main;
  main.label = std::string(config::kMainWindow.label);
  main.url = std::string(config::kMainWindow.url);
  main.title = std::string(config::kMainWindow.title);
  main.width = config::kMainWindow.width;
  main.height = config::kMainWindow.height;
  main.resizable = config::kMainWindow.resizable;
  main.visible = config::kMainWindow.visible;
  main.center = config::kMainWindow.center;
  context.windows.push_back(main);
  context.permitted = [](std::string_view label, std::string_view command) {
    return config::command_permitted(label, command);
  };
  const auto& icon = config::default_window_icon();
  context.icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
  context.icon_width = static_cast<int>(icon.width);
  context.icon_height = static_cast<int>(icon.height);
  register_endpoint_defaults();
  config::register_template_endpoints();
  config::register_control_api_endpoints();
  context.page_config = {{"endpoints", platform::Endpoints::get().effective()}};
  return context;
}

}  // namespace varnox::app
