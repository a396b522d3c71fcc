#include "app/stale_proxy.hpp"

#include <mutex>

#include "app/quit.hpp"
#include "engine/common/core_ports.hpp"
#include "engine/linux/port_cleanup.hpp"
#include "core/desktop_proxy.hpp"
#include "core/earlier_core.hpp"
#include "core/process_manager.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::app {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::setup";

// True while the engine runs or is starting a core of this launch: the
// desktop proxy then belongs to it.
bool engine_busy(const platform::AppHandle& app) {
  if (core::acquire()->mode) return true;
  return engine::snapshot(app).is_live();
}

// Held while a repair runs its tools. The quit takes it and keeps it, so no
// repair runs while the process ends (its exit would tear down the logging
// and engine state the repair uses next). Never destroyed: a repair may still
// wait for it when the process exits.
std::timed_mutex& repair_gate() {
  static auto* const gate = new std::timed_mutex;
  return *gate;
}

asio::awaitable<void> repair_on_worker(platform::AppHandle& app, std::optional<platform::ProcessIdentity> earlier) {
  std::unique_lock running(repair_gate());
  if (!quit_started()) stop_earlier_core_then_repair(app, earlier);
  co_return;
}

}  // namespace

bool is_stale_engine_proxy(const engine::DesktopProxy& proxy, std::uint16_t mixed_port, bool port_listening) {
  return proxy.enabled && proxy.host == engine::kProxyHost && proxy.port == mixed_port && !port_listening;
}

namespace {

// The repair's look and clear, run in the order of the launches' sets and
// clears (core/desktop_proxy.hpp).
void repair_in_order(platform::AppHandle& app) {
  const std::uint16_t port = engine::mixed_proxy_port(app);
  auto proxy = engine::platform_get_system_proxy();
  if (!proxy) {
    // A desktop without the proxy tools has no proxy of ours to repair.
    log::debug(kTarget, "[startup] desktop proxy not read: {}", proxy.error());
    return;
  }
  const bool listening = engine::port_in_use(port);
  if (!is_stale_engine_proxy(*proxy, port, listening)) {
    if (is_stale_engine_proxy(*proxy, port, false)) {
      log::info(kTarget,
                "[startup] desktop proxy points at {}:{}, where something listens (a core of an earlier run?); left on",
                engine::kProxyHost, port);
    }
    return;
  }
  if (engine_busy(app) || quit_started()) return;  // a start or the quit came in while the tools ran
  if (auto cleared = engine::platform_clear_system_proxy(); !cleared) {
    log::warn(kTarget, "[startup] desktop proxy {}:{} left by an earlier run could not be switched off: {}",
              engine::kProxyHost, port, cleared.error());
    return;
  }
  log::info(kTarget,
            "[startup] desktop proxy pointed at {}:{}, where nothing listens: left on by an earlier run that did not "
            "quit cleanly; switched it off",
            engine::kProxyHost, port);
}

}  // namespace

void repair_stale_desktop_proxy(platform::AppHandle& app) {
  if (engine_busy(app)) return;
  (void)core::repair_desktop_proxy_in_order([&app] { repair_in_order(app); });
}

void stop_earlier_core_then_repair(platform::AppHandle& app, const std::optional<platform::ProcessIdentity>& earlier) {
  if (earlier) (void)core::stop_core_of_earlier_run(app, *earlier);
  repair_stale_desktop_proxy(app);
}

void spawn_stale_desktop_proxy_repair(platform::AppHandle& app) {
  platform::Runtime::get().spawn(repair_on_worker(app, core::read_core_of_earlier_run(app)));
}

void finish_stale_desktop_proxy_repair(std::chrono::milliseconds limit) {
  if (!repair_gate().try_lock_for(limit))
    log::warn(kTarget, "[quit] the start-up desktop proxy check still runs its tools after {} ms; quitting anyway", limit.count());
}

}  // namespace varnox::app
