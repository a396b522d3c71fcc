#include "app/app_context.hpp"

#include "platform/endpoints.hpp"

namespace varnox::app {

Result<platform::AppConfig> build_app_context() {
  platform::AppConfig config;
  config.identifier = kIdentifier;
  config.product_name = kProductName;
  config.version = kVersion;
  config.scheme = "varnox";
  config.resource_prefix = "/cloud/quorlet/varnox/ui";
  // The main window starts hidden; the setup shows it unless the start is silent.
  platform::WindowOptions main;
  main.label = kMainWindowLabel;
  main.url = "index.html";
  main.title = kProductName;
  main.width = 320;
  main.height = 600;
  main.resizable = false;
  main.visible = false;
  main.center = true;
  config.windows.push_back(main);
  config.page_config = {{"endpoints", platform::Endpoints::get().effective()}};
  return config;
}

}  // namespace varnox::app
