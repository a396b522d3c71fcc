// Command `start`: frees the ports, launches the core for the mode, attaches
// its monitor, records it, points or clears the desktop proxy and hands over
// to the readiness prober.
#include <signal.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

#include <fmt/ranges.h>

#include "engine/linux/port_cleanup.hpp"
#include "core/action.hpp"
#include "core/desktop_proxy.hpp"
#include "core/earlier_core.hpp"
#include "core/live_cores.hpp"
#include "core/engine_control.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "core/start_line.hpp"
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

// Whether this start still owns the starting state it made: a stop (or
// anything else that moved the state) since then means its launch is not
// wanted any more.
using StillWanted = std::function<bool()>;

// TUN mode runs the core through the privileged helper, with the DNS it
// found before the start to restore afterwards; a failed capture does not
// stop the start. The capture runs desktop tools for a while: a stop that
// came meanwhile ends the start here, before anything is launched or the
// captured DNS is kept (nullopt).
Result<std::optional<platform::CommandSpec>> tun_command(const std::string& path, const StillWanted& still_wanted) {
  std::optional<engine::DnsPair> pair;
  auto captured = engine::prepare_dns_override(path);
  if (!captured) log::warn(kLinuxTarget, "[dns] prepare_dns_override failed: {}", captured.error());
  if (!still_wanted()) return std::optional<platform::CommandSpec>();
  if (captured) {
    engine::set_dns_override(*captured);
    pair = std::move(*captured);
  }
  auto core_path = find_core("Failed to get sidecar path");
  if (!core_path) return Err(core_path.error());
  return std::optional(engine::create_privileged_command(*core_path, path, pair));
}

Result<platform::CommandSpec> sidecar_command(const std::string& path) {
  auto core_path = find_core("sidecar lookup failed");
  if (!core_path) return Err(core_path.error());
  platform::CommandSpec spec;
  spec.program = std::move(*core_path);
  spec.args = {"run", "-c", path, "--disable-color"};
  // The core ends with us, even when we are killed or crash: otherwise it
  // would keep serving on our ports, with the desktop proxy pointing at it.
  spec.parent_death_signal = SIGTERM;
  return spec;
}

// Launches the core for `mode`; the spawned child, nullopt when the start
// was stopped before the launch, or the launch error.
Result<std::optional<platform::SpawnedChild>> launch(const std::string& path, ProxyMode mode,
                                                     const StillWanted& still_wanted) {
  std::optional<platform::CommandSpec> command;
  if (mode == ProxyMode::TunProxy) {
    auto tun = tun_command(path, still_wanted);
    if (!tun) return Err(tun.error());
    if (!*tun) return std::optional<platform::SpawnedChild>();
    command = std::move(**tun);
  } else {
    auto sidecar = sidecar_command(path);
    if (!sidecar) return Err(sidecar.error());
    command = std::move(*sidecar);
  }
  platform::CommandSpec spec = std::move(*command);
  spec.line_blocks = true;  // the monitor takes output a read at a time
  auto child = platform::spawn_child(spec, platform::Runtime::get().executor());
  if (!child) return Errf("spawn failed: {}", child.error());
  if (mode == ProxyMode::TunProxy) {
    log::info(kLinuxTarget, "[sing-box] spawned pid={} (pkexec) mode=TunProxy", child->handle->pid());
  } else {
    log::info(kLinuxTarget, "[sing-box] spawned pid={} mode={}", child->handle->pid(), mode);
  }
  return std::optional(std::move(*child));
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

enum class LaunchEnd { Recorded, Stopped, Failed };

// Launches the core, attaches its monitor, records it and points (or clears)
// the desktop proxy. `error` receives what makes the launch a failure.
LaunchEnd launch_and_record(platform::AppHandle& app, const std::string& path, ProxyMode mode, std::uint64_t epoch,
                            std::uint64_t launch_number, const StillWanted& still_wanted, std::string& error) {
  auto child = launch(path, mode, still_wanted);
  if (!child) {
    error = child.error();
    return LaunchEnd::Failed;
  }
  if (!*child) return LaunchEnd::Stopped;
  const auto pid = static_cast<std::uint32_t>((*child)->handle->pid());
  // The helper's pkexec run is stopped through the helper, never by signal.
  if (mode != ProxyMode::TunProxy) {
    add_live_core(launch_number, (*child)->handle->another());
    remember_core(app, pid);
  }
  spawn_process_monitor(app, std::move((*child)->events), mode, pid, epoch, launch_number);
  {
    auto record = acquire();
    record->mode = mode;
    record->config_path = path;
    record->child = std::move((*child)->handle);
    record->is_stopping = false;
    record->launch = launch_number;
  }
  if (mode == ProxyMode::SystemProxy) {
    if (auto set = set_desktop_proxy_for(app, launch_number); !set) {
      error = set.error();
      return LaunchEnd::Failed;
    }
  } else if (mode == ProxyMode::TunProxy) {
    (void)clear_desktop_proxy_for(app, launch_number);
  }
  return LaunchEnd::Recorded;
}

// A stop that came while the start was launching moved the state on and
// stopped what the record held then; the launch finished after it must not
// stay: the core it recorded is stopped (with the DNS it pointed at the
// gateway put back), and a desktop proxy set after the stop's clear is
// cleared again. A newer launch owns the desktop proxy and is left alone.
asio::awaitable<void> undo_stopped_launch(platform::AppHandle& app, std::uint64_t action, ProxyMode mode,
                                          std::uint64_t launch_number) {
  std::unique_ptr<platform::ChildHandle> own;
  {
    auto record = acquire();
    if (record->child && record->launch == launch_number) {
      own = std::move(record->child);
      record->reset();
    }
  }
  if (own) {
    log::warn(kTarget, "[start] action={} stopped while launching; stopping the core it launched", action);
    (void)co_await engine::platform_stop(app, mode, std::move(own),
                                         [&app, launch_number] { (void)clear_desktop_proxy_for(app, launch_number); });
  } else if (mode == ProxyMode::SystemProxy) {
    log::warn(kTarget, "[start] action={} stopped while the desktop proxy was being set; unsetting it again", action);
    (void)clear_desktop_proxy_for(app, launch_number);
  }
}

// Stops whatever the failed launch left running, forgets it and moves the
// state to failed with the launch error.
asio::awaitable<void> undo_failed_launch(platform::AppHandle& app, std::uint64_t action, const std::string& error) {
  log::error(kTarget, "[start] action={} PlatformEngine::start failed: {}", action, error);
  (void)co_await stop_recorded_core(app);
  acquire()->reset();
  (void)engine::transition(app, engine::IntentFail{error});
}

// The core a newer start replaces is stopped before the new one is spawned,
// by process: the port clean-up sees only a core that already listens, and a
// core that binds late would otherwise be dropped from the record and run on
// unseen, or win the ports from the new one. A TUN core is stopped through
// the helper, which also puts the DNS back. The desktop proxy is left to the
// new launch.
// Answers the mode of the replaced record, if there was one.
asio::awaitable<std::optional<ProxyMode>> stop_replaced_cores(platform::AppHandle& app, std::uint64_t action,
                                                              std::uint64_t launch_number) {
  std::unique_ptr<platform::ChildHandle> replaced;
  std::optional<ProxyMode> mode;
  {
    auto record = acquire();
    if (record->child && record->launch < launch_number) {
      replaced = std::move(record->child);
      mode = record->mode;
      record->reset();
    }
  }
  if (replaced && mode == ProxyMode::TunProxy) {
    log::warn(kTarget, "[start] action={} stopping the TUN core pm_child_pid={} before spawning", action,
              replaced->pid());
    (void)co_await engine::platform_stop(app, mode, std::move(replaced));
  }
  replaced.reset();
  co_await end_live_cores_before(launch_number, action);
  co_return mode;
}

// This start's place in the line of starts (start_line.hpp), left on the
// way out at the latest.
class LaunchTurn {
 public:
  LaunchTurn() : place_(start_line().enter()) {}
  LaunchTurn(const LaunchTurn&) = delete;
  LaunchTurn& operator=(const LaunchTurn&) = delete;
  ~LaunchTurn() { release(); }
  void release() { start_line().leave(place_); }
  asio::awaitable<StartLine::Turn> take() { co_return co_await start_line().take_turn(place_); }
  // A stop or the quit came since this start entered the line.
  bool stopped() const { return start_line().stopped_since(place_); }

 private:
  StartLine::Place place_;
};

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

  // In the line before the entry line is written: a stop that comes after
  // that line cancels this start.
  LaunchTurn turn;
  const std::uint16_t mixed_port = engine::mixed_proxy_port(app);
  const PmSnapshot entry = log_entry(app, action, mode, mixed_port);
  // A start that gives up this early answers as the stop (or the newer
  // start) that made it give up decides the outcome: nothing is launched.
  switch (co_await turn.take()) {
    case StartLine::Turn::Taken:
      break;
    case StartLine::Turn::Stopped:
      log::info(kTarget, "[start] action={} cancelled while waiting its turn: a stop came", action);
      co_return VoidResult{};
    case StartLine::Turn::Replaced:
      log::info(kTarget, "[start] action={} replaced while waiting its turn by a newer start", action);
      co_return VoidResult{};
  }
  // A core left bound to our ports (ours or a previous run's) is killed.
  if (auto refused = co_await free_ports(action, mixed_port)) co_return Err(std::move(*refused));
  note_live_record(action, entry);
  co_await wait_for_exit_handling();
  if (turn.stopped()) {
    log::info(kTarget, "[start] action={} a stop came while it freed the ports; nothing launched", action);
    co_return VoidResult{};
  }
  force_idle_if_live(app, action);

  if (auto started = engine::transition(app, engine::IntentStart{std::string(engine::mode_text(mode))}); !started)
    co_return Errf("state transition rejected: {}", started.error());
  const std::uint64_t launch_number = claim.launched();
  const std::uint64_t epoch = engine::snapshot(app).epoch;
  // A stop that read the state just before this Start transition left it
  // starting; the line still tells that it came.
  const StillWanted still_wanted = [&app, &turn, epoch] {
    const auto state = engine::snapshot(app);
    return state.is<engine::Starting>() && state.epoch == epoch && !turn.stopped();
  };

  const auto replaced_mode = co_await stop_replaced_cores(app, action, launch_number);
  // The desktop proxy of a replaced system-proxy core is this launch's to
  // take over; when this launch ends without setting it (a failure, a stop),
  // nobody else will clear it: its record is gone.
  const auto clear_replaced_proxy = [&] {
    if (replaced_mode == ProxyMode::SystemProxy) (void)clear_desktop_proxy_for(app, launch_number);
  };
  std::string error;
  LaunchEnd end = LaunchEnd::Stopped;
  if (still_wanted()) {
    // After the Start transition nothing may leave by an exception: the
    // engine would stay starting with nobody to move it on.
    try {
      end = launch_and_record(app, path, mode, epoch, launch_number, still_wanted, error);
    } catch (const std::exception& e) {
      error = fmt::format("spawn failed: {}", e.what());
      end = LaunchEnd::Failed;
    } catch (...) {
      error = "spawn failed: unknown error";
      end = LaunchEnd::Failed;
    }
  }
  if (end == LaunchEnd::Failed) {
    co_await undo_failed_launch(app, action, error);
    clear_replaced_proxy();
    claim.settled();
    co_return Err(std::move(error));
  }
  // A stop since the Start transition wins: what was launched is undone and
  // the start answers as launched, the stop's idle state being the outcome.
  if (end == LaunchEnd::Stopped || !still_wanted()) {
    if (end == LaunchEnd::Stopped) {
      log::warn(kTarget, "[start] action={} stopped before the launch; nothing launched", action);
    } else {
      co_await undo_stopped_launch(app, action, mode, launch_number);
    }
    clear_replaced_proxy();
    // Still starting when the stop came before this start's transition: the
    // stop's idle is the outcome all the same. The turn is still ours, so no
    // other start has moved the state since.
    if (const auto state = engine::snapshot(app); state.is<engine::Starting>() && state.epoch == epoch)
      (void)engine::transition(app, engine::IntentMarkIdle{});
    claim.settled();
    co_return VoidResult{};
  }
  claim.settled();
  turn.release();
  co_await hand_to_prober(app, action, mode, epoch);
  co_return VoidResult{};
}

}  // namespace varnox::core
