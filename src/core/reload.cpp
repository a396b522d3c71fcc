// Command `reload_config`: makes the running core re-read its configuration
// through the privileged helper, in every mode; re-applies the desktop proxy
// for SystemProxy.
#include <chrono>
#include <mutex>
#include <optional>

#include "engine/linux/port_cleanup.hpp"
#include "core/desktop_proxy.hpp"
#include "core/action.hpp"
#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine/common/sysproxy.hpp"
#include "engine/linux/privileged.hpp"
#include "engine/common/core_ports.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::chrono::milliseconds kBackToBack{2000};
constexpr std::chrono::milliseconds kRebindPause{500};

struct LastReload {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// LAST: created on first use, empty until the first reload of the launch.
LastReload& last_reload() {
  static LastReload LAST;
  return LAST;
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> note_reload_entry() {
  auto& last = last_reload();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(last.mutex);
  std::optional<std::chrono::steady_clock::duration> since;
  if (last.at) since = now - *last.at;
  last.at = now;
  return since;
}

namespace {

// Where things stand on entry, for the log; with the two warnings that never
// stop a reload (a reload right after another, the mixed port not listening).
void log_entry(std::uint64_t action, std::uint16_t port) {
  const auto since = note_reload_entry();
  const std::int64_t since_ms = since ? std::chrono::duration_cast<std::chrono::milliseconds>(*since).count() : 0;
  const PmSnapshot entry = pm_snapshot();
  const bool listening = engine::port_in_use(port);
  log::info(kTarget, "[reload] action={} entry since_last={} pm_child_pid={} pm_child_alive={} pm_mode={} :{}_listener={}",
            action, since ? fmt::format("{}ms", since_ms) : std::string("first"), platform::debug_optional(entry.pid),
            platform::debug_optional(entry.alive), platform::debug_optional(entry.mode), port, listening);
  if (since && since_ms < kBackToBack.count())
    log::warn(kTarget, "[reload] action={} back-to-back: only {}ms since last reload — frontend is not serializing",
              action, since_ms);
  if (!listening)
    log::warn(kTarget, "[reload] action={} :{} NOT listening on entry — sing-box may already be down; SIGHUP will no-op",
              action, port);
}

// The core rebinds its ports after a reload; the desktop proxy is set again
// once it had the time to.
asio::awaitable<VoidResult> reapply_system_proxy(platform::AppHandle& app, std::uint64_t action, std::uint16_t port,
                                                 std::uint64_t launch) {
  log::info(kTarget, "[reload] action={} SystemProxy — sleeping 500ms for sing-box rebind, then re-apply proxy",
            action);
  co_await platform::sleep_for(kRebindPause);
  if (!engine::port_in_use(port)) {
    log::warn(kTarget, "[reload] action={} :{} NOT listening 500ms after SIGHUP — sing-box rebind FAILED or process died",
              action, port);
  } else {
    log::info(kTarget, "[reload] action={} :{} listener up 500ms after SIGHUP", action, port);
  }
  // On behalf of the reloaded core's launch: a stop that came meanwhile has
  // cleared the desktop proxy for good.
  if (auto set = set_desktop_proxy_for(app, launch); !set) {
    log::error(kTarget, "[reload] action={} re-apply system proxy failed: {}", action, set.error());
    co_return Errf("Config reloaded but failed to reset proxy: {}", set.error());
  }
  log::info(kTarget, "[reload] action={} system proxy re-applied", action);
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<Result<std::string>> reload_config(platform::AppHandle& app) {
  const std::uint64_t action = next_action_token();
  const std::uint16_t port = engine::mixed_proxy_port(app);
  log_entry(action, port);

  std::optional<engine::ProxyMode> mode;
  std::uint64_t launch = 0;
  {
    auto record = acquire();
    mode = record->mode;
    launch = record->launch;
  }
  if (!mode) {
    log::warn(kTarget, "[reload] action={} rejected: no running process", action);
    co_return Err("No running process found");
  }
  // The helper reloads the core whichever way it was started; waited for on
  // this worker.
  log::info(kTarget, "[reload] action={} dispatching PlatformEngine::restart", action);
  if (auto restarted = engine::restart_via_helper(); !restarted) co_return Err(restarted.error());
  if (*mode == engine::ProxyMode::SystemProxy) {
    if (auto reapplied = co_await reapply_system_proxy(app, action, port, launch); !reapplied)
      co_return Err(std::move(reapplied.error()));
  }
  log::info(kTarget, "[reload] action={} done", action);
  co_return std::string("Configuration reloaded successfully");
}

}  // namespace varnox::core
