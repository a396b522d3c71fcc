#pragma once
// The signed updater, registered by the setup sequence with the built-in
// endpoints and public key (each overridable at run time).
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/result.hpp"

namespace varnox::app {

inline constexpr std::string_view kUpdaterEndpointsKey = "updater_endpoints";
inline constexpr std::string_view kUpdaterPubkeyKey = "updater_pubkey";

// The effective updater settings.
platform::UpdaterConfig updater_config();

// Builds the updater plugin and registers it with the running application.
VoidResult register_updater(platform::AppHandle& app);

}  // namespace varnox::app
