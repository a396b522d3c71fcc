// Command `start`: frees the ports, launches the core for the mode, attaches
// its monitor, records it, points or clears the desktop proxy and hands over
// to the readiness prober.
#include <exception>
#include <optional>

#include <fmt/ranges.h>

#include "engine/linux/port_cleanup.hpp"
#include "core/action.hpp"
#include "core/engine_control.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/readiness.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/common/sysproxy.hpp"
#include "engine/linux/dns_capture.hpp"
#include "engine/linux/dns_override.hpp"
#include "engine/linux/linux_engine.hpp"
#include "engine/linux/privileged.hpp"
#include "engine/common/core_ports.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::string_view kLinuxTarget = "quorlet_sing_box_lib::engine::linux";
constexpr std::string_view kPortOccupied = "PORT_OCCUPIED_CANNOT_START";
constexpr std::string_view kCoreName = "sing-box";

using engine::ProxyMode;

using CleanupOutcome = tl::expected<engine::PortCleanupResult, engine::PortCleanupError>;

// The blocking clean-up as a plain function for the blocking pool.
struct EnsurePortFree {
  std::uint16_t port;
  CleanupOutcome operator()() const { return engine::ensure_port_available(port); }
};

// Frees each port the core will bind; an error text ends the start.
asio::awaitable<std::optional<std::string>> free_ports(std::uint64_t action, std::uint16_t mixed_port) {
  for (const std::uint16_t port : engine::ports_to_free(mixed_port)) {
    if (!engine::port_in_use(port)) continue;
    log::warn(kTarget, "[start] action={} :{} already has a listener on entry — previous sing-box still bound?",
              action, port);
    std::optional<CleanupOutcome> outcome;
    std::string lost;
    try {
      outcome = co_await platform::Runtime::get().run_blocking(EnsurePortFree{port});
    } catch (const std::exception& e) {
      lost = e.what();
    } catch (...) {
      lost = "unknown error";
    }
    if (!outcome) co_return fmt::format("{}:{}: port cleanup join error: {}", kPortOccupied, port, lost);
    if (!*outcome) {
      log::error(kTarget, "[start] action={} prestart port cleanup failed: {}", action,
                 engine::to_string(outcome->error()));
      co_return fmt::format("{}:{}: port is occupied and Varnox could not stop the process", kPortOccupied,
                            engine::error_port(outcome->error()));
    }
    if (!(*outcome)->killed.empty()) {
      log::info(kTarget, "[start] action={} killed listener pids {} on :{}", action, (*outcome)->killed, port);
    } else {
      log::info(kTarget, "[start] action={} :{} listener released before cleanup", action, port);
    }
  }
  co_return std::nullopt;
}

// The core beside the executable, never one from the working directory: when
// that directory cannot be read there is no core to run. The two launch paths
// name the failure differently, hence `failure`.
Result<std::string> find_core(std::string_view failure) {
  auto core_path = engine::get_sidecar_path(kCoreName);
  if (!core_path) return Errf("{}: {}", failure, core_path.error());
  return core_path;
}

// TUN mode runs the core through the privileged helper, with the DNS it
// found before the start to restore afterwards; a failed capture does not
// stop the start.
Result<platform::CommandSpec> tun_command(const std::string& path) {
  std::optional<engine::DnsPair> pair;
  if (auto captured = engine::prepare_dns_override(path)) {
    engine::set_dns_override(*captured);
    pair = std::move(*captured);
  } else {
    log::warn(kLinuxTarget, "[dns] prepare_dns_override failed: {}", captured.error());
  }
  auto core_path = find_core("Failed to get sidecar path");
  if (!core_path) return Err(core_path.error());
  return engine::create_privileged_command(*core_path, path, pair);
}

Result<platform::CommandSpec> sidecar_command(const std::string& path) {
  auto core_path = find_core("sidecar lookup failed");
  if (!core_path) return Err(core_path.error());
  platform::CommandSpec spec;
  spec.program = std::move(*core_path);
  spec.args = {"run", "-c", path, "--disable-color"};
  return spec;
}

// Launches the core for `mode`; the spawned child, or the launch error.
Result<platform::SpawnedChild> launch(const std::string& path, ProxyMode mode) {
  auto command = mode == ProxyMode::TunProxy ? tun_command(path) : sidecar_command(path);
  if (!command) return Err(command.error());
  platform::CommandSpec spec = std::move(*command);
  spec.line_blocks = true;  // the monitor takes output a read at a time
  auto child = platform::spawn_child(spec, platform::Runtime::get().executor());
  if (!child) return Errf("spawn failed: {}", child.error());
  if (mode == ProxyMode::TunProxy) {
    log::info(kLinuxTarget, "[sing-box] spawned pid={} (pkexec) mode=TunProxy", child->handle->pid());
  } else {
    log::info(kLinuxTarget, "[sing-box] spawned pid={} mode={}", child->handle->pid(), mode);
  }
  return child;
}

// This start's place among the starts (see start_ticket.hpp). A start that
// leaves before its launch, by an error or by being cancelled, gives its
// place up, which may hand back the exits that waited for it; one that
// launched settles its launch on the way out at the latest, which hands back
// its own core's exit if that came meanwhile.
class StartClaim {
 public:
  StartClaim() : ticket_(claim_start()) {}
  ~StartClaim() {
    if (!launched_) {
      hand_back([this] { return abandon_start(ticket_); });
    } else {
      settled();
    }
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

  // Right after the Start transition; the launch number for the monitor.
  std::uint64_t launched() {
    launched_ = true;
    launch_ = confirm_start(ticket_);
    return launch_;
  }

  // The launch has recorded its core, or has been undone.
  void settled() {
    if (settled_) return;
    settled_ = true;
    hand_back([this] { return settle_launch(launch_); });
  }

 private:
  template <class Release>
  void hand_back(Release release) noexcept {
    try {
      for (auto& handling : release()) asio::post(platform::Runtime::get().executor(), std::move(handling));
    } catch (const std::exception& e) {
      log::error(kTarget, "[start] cannot hand back a held core exit: {}", e.what());
    }
  }

  std::uint64_t ticket_;
  std::uint64_t launch_ = 0;
  bool launched_ = false;
  bool settled_ = false;
};

// Where things stand on entry, for the log: the record, the state and who
// listens on our two ports.
PmSnapshot log_entry(platform::AppHandle& app, std::uint64_t action, ProxyMode mode, std::uint16_t mixed_port) {
  const PmSnapshot entry = pm_snapshot();
  const bool mixed_listener = engine::port_in_use(mixed_port);
  const bool api_listener = engine::port_in_use(engine::kControlPort);
  log::info(kTarget,
            "[start] action={} mode={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} :{}_listener={} "
            ":{}_listener={}",
            action, mode, engine::snapshot(app).kind(), platform::debug_optional(entry.pid), platform::debug_optional(entry.alive),
            platform::debug_optional(entry.mode), mixed_port, mixed_listener, engine::kControlPort,
            api_listener);
  return entry;
}

// A recorded process is never stopped here; only noted.
void note_live_record(std::uint64_t action, const PmSnapshot& entry) {
  if (entry.alive.value_or(false))
    log::warn(kTarget, "[start] action={} pm_child_pid={} still alive on entry — spawning on top of a live process",
              action, platform::debug_optional(entry.pid));
}

// An older core's exit that is being cleaned up finishes first, so that its
// clean-up cannot reset what this launch records.
asio::awaitable<void> wait_for_exit_handling() {
  while (exit_handling_running()) co_await platform::sleep_for(std::chrono::milliseconds(10));
}

// A start over a live state forces idle first, so that the Start transition
// is always legal.
void force_idle_if_live(platform::AppHandle& app, std::uint64_t action) {
  if (const auto state = engine::snapshot(app); state.is_live()) {
    log::warn(kTarget, "[start] action={} engine in {} state, forcing MarkIdle before restart", action, state.kind());
    (void)engine::transition(app, engine::IntentMarkIdle{});
  }
}

// Launches the core, attaches its monitor, records it and points (or clears)
// the desktop proxy; the error that makes the launch a failure, if any.
std::optional<std::string> launch_and_record(platform::AppHandle& app, const std::string& path, ProxyMode mode,
                                             std::uint64_t epoch, std::uint64_t launch_number) {
  auto child = launch(path, mode);
  if (!child) return child.error();
  const auto pid = static_cast<std::uint32_t>(child->handle->pid());
  spawn_process_monitor(app, std::move(child->events), mode, pid, epoch, launch_number);
  {
    auto record = acquire();
    record->mode = mode;
    record->config_path = path;
    record->child = std::move(child->handle);
    record->is_stopping = false;
  }
  if (mode == ProxyMode::SystemProxy) {
    if (auto set = engine::set_system_proxy(app); !set) return set.error();
  } else if (mode == ProxyMode::TunProxy) {
    (void)engine::clear_system_proxy(app);
  }
  return std::nullopt;
}

// A stop that came while the desktop proxy was being set has cleared it and
// ended the core already; the set that finished after it must not leave the
// desktop pointing at a dead port. A newer launch owns the desktop proxy and
// is left alone.
void undo_desktop_proxy_of_a_stopped_launch(platform::AppHandle& app, std::uint64_t action, ProxyMode mode,
                                            std::uint64_t launch_number) {
  if (mode != ProxyMode::SystemProxy || newest_launch() != launch_number) return;
  bool stopped = false;
  {
    auto record = acquire();
    stopped = !record->child || record->is_stopping;
  }
  if (!stopped) return;
  log::warn(kTarget, "[start] action={} stopped while the desktop proxy was being set; unsetting it again", action);
  (void)engine::clear_system_proxy(app);
}

// Stops whatever the failed launch left running, forgets it and moves the
// state to failed with the launch error.
asio::awaitable<void> undo_failed_launch(platform::AppHandle& app, std::uint64_t action, const std::string& error) {
  log::error(kTarget, "[start] action={} PlatformEngine::start failed: {}", action, error);
  (void)co_await stop_recorded_core(app);
  acquire()->reset();
  (void)engine::transition(app, engine::IntentFail{error});
}

// Gives the core a moment to come up, then lets the readiness prober decide
// when it is running.
asio::awaitable<void> hand_to_prober(platform::AppHandle& app, std::uint64_t action, ProxyMode mode,
                                     std::uint64_t epoch) {
  co_await platform::sleep_for(mode == ProxyMode::TunProxy ? std::chrono::milliseconds(1500)
                                                           : std::chrono::milliseconds(1000));
  const PmSnapshot handoff = pm_snapshot();
  log::info(kTarget, "[start] action={} spawn returned, handing off to readiness prober (pm_child_pid={} alive={})",
            action, platform::debug_optional(handoff.pid), platform::debug_optional(handoff.alive));
  engine::readiness::spawn(app, epoch);
}

}  // namespace

asio::awaitable<VoidResult> start(platform::AppHandle& app, std::string path, ProxyMode mode) {
  const std::uint64_t action = next_action_token();
  // Claimed before the port clean-up can end an older core.
  StartClaim claim;

  const std::uint16_t mixed_port = engine::mixed_proxy_port(app);
  const PmSnapshot entry = log_entry(app, action, mode, mixed_port);
  // A core left bound to our ports (ours or a previous run's) is killed.
  if (auto refused = co_await free_ports(action, mixed_port)) co_return Err(std::move(*refused));
  note_live_record(action, entry);
  co_await wait_for_exit_handling();
  force_idle_if_live(app, action);

  if (auto started = engine::transition(app, engine::IntentStart{std::string(engine::mode_text(mode))}); !started)
    co_return Errf("state transition rejected: {}", started.error());
  const std::uint64_t launch_number = claim.launched();
  const std::uint64_t epoch = engine::snapshot(app).epoch;

  if (auto error = launch_and_record(app, path, mode, epoch, launch_number)) {
    co_await undo_failed_launch(app, action, *error);
    claim.settled();
    co_return Err(std::move(*error));
  }
  undo_desktop_proxy_of_a_stopped_launch(app, action, mode, launch_number);
  claim.settled();
  co_await hand_to_prober(app, action, mode, epoch);
  co_return VoidResult{};
}

}  // namespace varnox::core
