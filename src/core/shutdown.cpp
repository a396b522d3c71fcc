// The run loop's exit: the desktop proxy is cleared only when a SystemProxy
// core is still recorded. Nothing is stopped here.
#include "core/desktop_proxy.hpp"
#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::core {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine";
}  // namespace

void cleanup_on_shutdown() {
  std::optional<engine::ProxyMode> mode;
  std::uint64_t launch = 0;
  {
    auto record = acquire();
    mode = record->mode;
    launch = record->launch;
  }
  if (mode == engine::ProxyMode::SystemProxy) {
    // In the order of the launches' sets and clears, like every other clear.
    if (auto cleared = clear_desktop_proxy_quietly_for(launch); !cleared) {
      log::error(kTarget, "Failed to unset system proxy during shutdown: {}", cleared.error());
    } else if (*cleared) {
      log::info(kTarget, "System proxy unset during shutdown");
    }
    return;
  }
  log::info(kTarget, "Skipping system proxy cleanup on shutdown; engine mode {} did not set it",
            platform::debug_optional(mode));
}

}  // namespace varnox::core
