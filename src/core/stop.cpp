// Command `stop`: stops whatever the record holds and brings the engine to
// idle; waits briefly for the mixed port to be released.
#include <chrono>

#include "commands/port_cleanup.hpp"
#include "core/action.hpp"
#include "core/engine_control.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/linux/linux_engine.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::chrono::milliseconds kReleasePause{100};
constexpr std::chrono::milliseconds kReleaseLimit{500};

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

asio::awaitable<void> stop(platform::AppHandle& app) {
  // 1.
  const std::uint64_t action = next_action_token();
  const PmSnapshot entry = pm_snapshot();
  const bool stopping_before = acquire()->is_stopping;
  log::info(kTarget, "[stop] action={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} is_stopping_before={}",
            action, engine::snapshot(app).kind(), optional_text(entry.pid), optional_text(entry.alive),
            engine::optional_mode_text(entry.mode), stopping_before);

  // 2.
  if (const auto kind = engine::snapshot(app).kind(); kind == "starting") {
    (void)engine::transition(app, engine::IntentMarkIdle{});
  } else if (kind == "running") {
    (void)engine::transition(app, engine::IntentStop{});
  }

  // 3.
  if (auto stopped = co_await engine::platform_stop(app); !stopped)
    log::error(kTarget, "[stop] action={} PlatformEngine::stop returned error: {}", action, stopped.error());

  // 4. and 5. A starting or running state now belongs to a start that came
  // in meanwhile; its record must stay.
  const std::string kind(engine::snapshot(app).kind());
  if (kind == "stopping") (void)engine::transition(app, engine::IntentMarkIdle{});
  if (kind != "starting" && kind != "running") acquire()->reset();

  // 6. and 7. Counted in pauses, not clock time.
  const std::uint16_t port = mixed_proxy_port(app);
  std::chrono::milliseconds waited{0};
  bool listening = commands::port_in_use(port);
  while (listening && waited < kReleaseLimit) {
    co_await platform::sleep_for(kReleasePause);
    waited += kReleasePause;
    listening = commands::port_in_use(port);
  }
  if (!listening && waited.count() == 0) {
    log::info(kTarget, "[stop] action={} returned, :{} released", action, port);
  } else if (!listening) {
    log::info(kTarget, "[stop] action={} returned, :{} released after {}ms", action, port, waited.count());
  } else {
    log::warn(kTarget,
              "[stop] action={} returning with :{} STILL LISTENING after {}ms — pm_child_pid={} may have survived "
              "SIGTERM",
              action, port, waited.count(), optional_text(entry.pid));
  }

  // 8.
  (void)app.emit(kStatusChangedEvent, nullptr);
}

}  // namespace varnox::core
