// Command `stop`: stops whatever the record holds and brings the engine to
// idle; waits briefly for the mixed port to be released.
#include <chrono>

#include "engine/linux/port_cleanup.hpp"
#include "core/action.hpp"
#include "core/engine_control.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "core/start_line.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/linux/linux_engine.hpp"
#include "engine/common/core_ports.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::chrono::milliseconds kReleasePause{100};
constexpr std::chrono::milliseconds kReleaseLimit{500};

PmSnapshot log_entry(platform::AppHandle& app, std::uint64_t action) {
  const PmSnapshot entry = pm_snapshot();
  const bool stopping_before = acquire()->is_stopping;
  log::info(kTarget, "[stop] action={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} is_stopping_before={}",
            action, engine::snapshot(app).kind(), platform::debug_optional(entry.pid), platform::debug_optional(entry.alive),
            platform::debug_optional(entry.mode), stopping_before);
  return entry;
}

// Starting is abandoned outright; running goes through stopping.
void leave_live_state(platform::AppHandle& app) {
  if (const auto state = engine::snapshot(app); state.is<engine::Starting>()) {
    (void)engine::transition(app, engine::IntentMarkIdle{});
  } else if (state.is<engine::Running>()) {
    (void)engine::transition(app, engine::IntentStop{});
  }
}

// A starting or running state now belongs to a start that came in meanwhile;
// its record must stay. So must a core recorded since this stop took the
// record's child (a start that was launching when the stop came and undoes
// its launch itself): dropping its handle would lose a live core.
void settle_to_idle(platform::AppHandle& app) {
  const auto state = engine::snapshot(app);
  if (state.is<engine::Stopping>()) (void)engine::transition(app, engine::IntentMarkIdle{});
  if (state.is<engine::Starting>() || state.is<engine::Running>()) return;
  auto record = acquire();
  if (!record->child) record->reset();
}

// Waits a little for the mixed port to be released, counted in pauses rather
// than clock time, and says how it went.
asio::awaitable<void> wait_for_port_release(platform::AppHandle& app, std::uint64_t action, const PmSnapshot& entry) {
  const std::uint16_t port = engine::mixed_proxy_port(app);
  std::chrono::milliseconds waited{0};
  bool listening = engine::port_in_use(port);
  while (listening && waited < kReleaseLimit) {
    co_await platform::sleep_for(kReleasePause);
    waited += kReleasePause;
    listening = engine::port_in_use(port);
  }
  if (!listening && waited.count() == 0) {
    log::info(kTarget, "[stop] action={} returned, :{} released", action, port);
  } else if (!listening) {
    log::info(kTarget, "[stop] action={} returned, :{} released after {}ms", action, port, waited.count());
  } else {
    log::warn(kTarget,
              "[stop] action={} returning with :{} STILL LISTENING after {}ms — pm_child_pid={} may have survived "
              "SIGTERM",
              action, port, waited.count(), platform::debug_optional(entry.pid));
  }
}

}  // namespace

asio::awaitable<void> stop(platform::AppHandle& app) {
  // First of all: a start still in the line must not connect again after
  // this stop, whenever its turn would have come.
  start_line().cancel_all();
  const std::uint64_t action = next_action_token();
  const PmSnapshot entry = log_entry(app, action);
  leave_live_state(app);
  if (auto stopped = co_await stop_recorded_core(app); !stopped)
    log::error(kTarget, "[stop] action={} PlatformEngine::stop returned error: {}", action, stopped.error());
  settle_to_idle(app);
  co_await wait_for_port_release(app, action, entry);
  (void)app.emit(kStatusChangedEvent, nullptr);
}

void refuse_starts() { start_line().close(); }

}  // namespace varnox::core
