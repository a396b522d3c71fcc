#include "core/termination.hpp"

#include "core/desktop_proxy.hpp"
#include "core/earlier_core.hpp"
#include "core/live_cores.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/common/sysproxy.hpp"
#include "engine/linux/privileged.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::core {
namespace {

// The monitor's own log target: these lines are part of its story of a core.
constexpr std::string_view kTarget = "quorlet_sing_box_lib::core::monitor";

void emit_status_changed(platform::AppHandle& app, const Termination& end) {
  nlohmann::json payload = nlohmann::json::object();
  payload["code"] = end.code ? nlohmann::json(*end.code) : nlohmann::json(nullptr);
  payload["signal"] = end.signal ? nlohmann::json(*end.signal) : nlohmann::json(nullptr);
  if (auto emitted = app.emit(kStatusChangedEvent, payload); !emitted)
    log::error(kTarget, "Failed to emit status-changed event: {}", emitted.error());
}

// The record, desktop proxy, DNS override and state after a core's exit, or,
// for a superseded core, only the log lines that say why they stay as they
// are. `emit` is false when "status-changed" went out already (a parked exit).
void settle_exit(platform::AppHandle& app, const CoreExit& exit, bool superseded, bool emit) {
  const engine::ProxyMode mode = exit.mode;
  const Termination& end = exit.end;
  const std::uint64_t current_epoch = engine::snapshot(app).epoch;
  if (superseded) {
    log::info(kTarget, "[monitor] guard: stale epoch captured={} current={} mode={} code={} — skipping cleanup",
              exit.start_epoch, current_epoch, mode, platform::debug_optional(end.code));
  }

  std::optional<std::uint32_t> record_pid;
  std::optional<engine::ProxyMode> record_mode;
  bool is_stopping = false;
  {
    auto record = acquire();
    if (record->child) record_pid = static_cast<std::uint32_t>(record->child->pid());
    record_mode = record->mode;
    is_stopping = record->is_stopping;
  }
  log::info(kTarget,
            "[monitor] handle_process_termination entry pid={} code={} signal={} is_stopping={} process_mode={} "
            "manager_mode={} engine_state={}",
            platform::debug_optional(record_pid), platform::debug_optional(end.code), platform::debug_optional(end.signal), is_stopping, mode,
            platform::debug_optional(record_mode), engine::snapshot(app).kind());

  if (!superseded) {
    if (!record_mode || *record_mode != mode) {
      log::info(kTarget, "[monitor] should_cleanup=false reason=mode_mismatch process_mode={} manager_mode={}", mode,
                platform::debug_optional(record_mode));
    } else {
      log::info(kTarget, "Cleaning up resources after process termination");
      log::info(kTarget, "[monitor] should_cleanup=true is_stopping={} mode={}", is_stopping, mode);
      if (mode == engine::ProxyMode::SystemProxy) {
        if (auto cleared = clear_desktop_proxy_for(app, exit.launch); !cleared)
          log::error(kTarget, "Failed to unset proxy after process termination: {}", cleared.error());
      } else if (mode == engine::ProxyMode::TunProxy) {
        engine::on_process_terminated(is_stopping);
      }
      acquire()->reset();
    }
  }

  if (emit) emit_status_changed(app, end);

  // A superseded core must not move the state either: it is the newer
  // launch's state now, which this exit would fail.
  const auto state = engine::snapshot(app);
  const std::string_view kind = state.kind();
  if (superseded) {
    log::info(kTarget, "[monitor] intent=None reason=superseded engine_state={} code={}", kind, platform::debug_optional(end.code));
  } else if (state.is<engine::Starting>() || state.is<engine::Running>()) {
    const int n = end.code.value_or(-1);
    if (n != 0) {
      log::info(kTarget, "[monitor] intent=Fail reason=unexpected_exit engine_state={} code={}", kind, n);
      (void)engine::transition(app, engine::IntentFail{fmt::format("sing-box exited unexpectedly (code={})", n)});
    } else {
      log::info(kTarget, "[monitor] intent=MarkIdle reason=clean_exit engine_state={} code=0", kind);
      (void)engine::transition(app, engine::IntentMarkIdle{});
    }
  } else if (state.is<engine::Stopping>()) {
    log::info(kTarget, "[monitor] intent=MarkIdle reason=user_stop engine_state={} code={}", kind,
              platform::debug_optional(end.code));
    (void)engine::transition(app, engine::IntentMarkIdle{});
  } else {
    log::info(kTarget, "[monitor] intent=none engine_state={} code={} no transition taken", kind,
              platform::debug_optional(end.code));
  }
}

}  // namespace

void handle_termination(platform::AppHandle& app, const CoreExit& exit) {
  const double runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - exit.started).count();
  log::info(kTarget, "[sing-box] pid={} terminated runtime={:.2f}s code={} signal={}", exit.pid, runtime,
            platform::debug_optional(exit.end.code), platform::debug_optional(exit.end.signal));

  // Whether this exit may clean up is settled by the launches (see
  // start_ticket.hpp): comparing epochs instead would also skip every core
  // that ends after reaching running or during a user stop, losing the
  // desktop-proxy clear and the TUN user-stop branch.
  platform::AppHandle* handle = &app;
  switch (begin_exit_handling(exit.launch, [handle, exit](bool superseded) { settle_exit(*handle, exit, superseded, false); })) {
    case ExitVerdict::Current: {
      struct Finish {
        ~Finish() { finish_exit_handling(); }
      } finish;
      settle_exit(app, exit, false, true);
      break;
    }
    case ExitVerdict::Superseded:
      settle_exit(app, exit, true, true);
      break;
    case ExitVerdict::Parked:
      log::info(kTarget, "[monitor] pid={} a newer start is under way; cleanup waits until it launches or gives up",
                exit.pid);
      emit_status_changed(app, exit.end);
      break;
    case ExitVerdict::Held:
      log::info(kTarget, "[monitor] pid={} its start is still launching; cleanup waits until the launch is settled",
                exit.pid);
      emit_status_changed(app, exit.end);
      break;
  }
  // After the verdict, which a start that is giving up may be about to
  // change: the core is gone, whoever cleans up after it.
  forget_live_core(exit.launch, exit.pid);
  forget_core(app, exit.pid);
}


}  // namespace varnox::core
