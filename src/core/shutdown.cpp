// The run loop's exit: the desktop proxy is cleared only when a SystemProxy
// core is still recorded. Nothing is stopped here.
#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine/common/sysproxy.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::core {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine";
}  // namespace

void cleanup_on_shutdown() {
  const auto mode = acquire()->mode;
  if (mode == engine::ProxyMode::SystemProxy) {
    if (auto cleared = engine::platform_clear_system_proxy(); cleared) {
      log::info(kTarget, "System proxy unset during shutdown");
    } else {
      log::error(kTarget, "Failed to unset system proxy during shutdown: {}", cleared.error());
    }
    return;
  }
  log::info(kTarget, "Skipping system proxy cleanup on shutdown; engine mode {} did not set it",
            platform::debug_optional(mode));
}

}  // namespace varnox::core
