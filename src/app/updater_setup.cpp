// The update endpoints are a build-time setting: pass
// -DVARNOX_UPDATER_ENDPOINTS="\"https://a/latest\",\"https://b/latest.json\""
// in CMAKE_CXX_FLAGS to replace the built-in ones; "updater_endpoints" (a
// list) and "updater_pubkey" override them at run time.
#include "app/updater_setup.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "config/app_config.hpp"
#include "platform/endpoints.hpp"
#include "platform/plugins/updater_plugin.hpp"

namespace varnox::app {
namespace {

std::vector<std::string> built_in_endpoints() {
#ifdef VARNOX_UPDATER_ENDPOINTS
  return {VARNOX_UPDATER_ENDPOINTS};
#else
  return {config::kUpdaterEndpoints.begin(), config::kUpdaterEndpoints.end()};
#endif
}

void register_defaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& endpoints = platform::Endpoints::get();
    endpoints.register_default_list(std::string(kUpdaterEndpointsKey), built_in_endpoints());
    endpoints.register_default(std::string(kUpdaterPubkeyKey), std::string(config::kUpdaterPublicKey));
  });
}

}  // namespace

platform::UpdaterConfig updater_config() {
  register_defaults();
  auto& endpoints = platform::Endpoints::get();
  platform::UpdaterConfig config;
  config.endpoints = endpoints.endpoint_list(kUpdaterEndpointsKey);
  config.public_key = endpoints.endpoint(kUpdaterPubkeyKey);
  config.current_version = std::string(config::kIdentity.version);
  return config;
}

VoidResult register_updater(platform::AppHandle& app) {
  return app.register_plugin(std::make_shared<platform::UpdaterPlugin>(platform::Updater(updater_config())));
}

}  // namespace varnox::app
