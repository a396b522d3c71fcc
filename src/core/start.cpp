// Command `start`: frees the ports, launches the core for the mode, attaches
// its monitor, records it, points or clears the desktop proxy and hands over
// to the readiness prober.
#include <exception>
#include <optional>

#include <fmt/ranges.h>

#include "commands/port_cleanup.hpp"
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
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::string_view kLinuxTarget = "quorlet_sing_box_lib::engine::linux";
constexpr std::string_view kPortOccupied = "PORT_OCCUPIED_CANNOT_START";
constexpr std::string_view kCoreName = "sing-box";

using engine::ProxyMode;

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}
std::string optional_text(const std::optional<bool>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

using CleanupOutcome = tl::expected<commands::PortCleanupResult, commands::PortCleanupError>;

// The blocking clean-up as a plain function for the blocking pool.
struct EnsurePortFree {
  std::uint16_t port;
  CleanupOutcome operator()() const { return commands::ensure_port_available(port); }
};

// Frees each port the core will bind; an error text ends the start.
asio::awaitable<std::optional<std::string>> free_ports(std::uint64_t action, std::uint16_t mixed_port) {
  for (const std::uint16_t port : ports_to_free(mixed_port)) {
    if (!commands::port_in_use(port)) continue;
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
                 commands::to_string(outcome->error()));
      co_return fmt::format("{}:{}: port is occupied and Varnox could not stop the process", kPortOccupied,
                            commands::error_port(outcome->error()));
    }
    if (!(*outcome)->killed.empty()) {
      log::info(kTarget, "[start] action={} killed listener pids {} on :{}", action, (*outcome)->killed, port);
    } else {
      log::info(kTarget, "[start] action={} :{} listener released before cleanup", action, port);
    }
  }
  co_return std::nullopt;
}

// Launches the core for `mode`; the spawned child, or the launch error.
Result<platform::SpawnedChild> launch(const platform::AppHandle& app, const std::string& path, ProxyMode mode) {
  platform::CommandSpec spec;
  if (mode == ProxyMode::TunProxy) {
    std::optional<engine::DnsPair> pair;
    if (auto captured = engine::prepare_dns_override(path)) {
      engine::set_dns_override(*captured);
      pair = std::move(*captured);
    } else {
      log::warn(kLinuxTarget, "[dns] prepare_dns_override failed: {}", captured.error());
    }
    auto core_path = engine::get_sidecar_path(kCoreName);
    if (!core_path) return Errf("Failed to get sidecar path: {}", core_path.error());
    spec = engine::create_privileged_command(app, *core_path, path, pair);
  } else {
    // Only the core beside the executable: when that directory cannot be
    // read there is no core to run, never one from the working directory.
    auto sidecar = engine::get_sidecar_path(kCoreName);
    if (!sidecar) return Errf("sidecar lookup failed: {}", sidecar.error());
    spec.program = std::move(*sidecar);
    spec.args = {"run", "-c", path, "--disable-color"};
  }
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
// place up, which may hand back the exits that waited for it.
class StartClaim {
 public:
  StartClaim() : ticket_(claim_start()) {}
  ~StartClaim() {
    if (!launched_) give_up();
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

  // Right after the Start transition; the launch number for the monitor.
  std::uint64_t launched() {
    launched_ = true;
    return confirm_start(ticket_);
  }

 private:
  void give_up() noexcept {
    try {
      for (auto& handling : abandon_start(ticket_)) asio::post(platform::Runtime::get().executor(), std::move(handling));
    } catch (const std::exception& e) {
      log::error(kTarget, "[start] cannot hand back a held core exit: {}", e.what());
    }
  }

  std::uint64_t ticket_;
  bool launched_ = false;
};

}  // namespace

asio::awaitable<VoidResult> start(platform::AppHandle& app, std::string path, ProxyMode mode) {
  const std::uint64_t action = next_action_token();
  // Claimed before the port clean-up can end an older core.
  StartClaim claim;

  // 1. Where things stand on entry.
  const PmSnapshot entry = pm_snapshot();
  const std::uint16_t mixed_port = mixed_proxy_port(app);
  const bool mixed_listener = commands::port_in_use(mixed_port);
  const bool api_listener = commands::port_in_use(engine::readiness::kControlPort);
  log::info(kTarget,
            "[start] action={} mode={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} :{}_listener={} "
            ":{}_listener={}",
            action, mode, engine::snapshot(app).kind(), optional_text(entry.pid), optional_text(entry.alive),
            engine::optional_mode_text(entry.mode), mixed_port, mixed_listener, engine::readiness::kControlPort,
            api_listener);

  // 2. A core left bound to our ports (ours or a previous run's) is killed.
  if (auto refused = co_await free_ports(action, mixed_port)) co_return Err(std::move(*refused));

  // 3. A recorded process is never stopped here; only noted.
  if (entry.alive.value_or(false))
    log::warn(kTarget, "[start] action={} pm_child_pid={} still alive on entry — spawning on top of a live process",
              action, optional_text(entry.pid));

  // An older core's exit that is being cleaned up finishes first, so that
  // its clean-up cannot reset what this launch records.
  while (exit_handling_running()) co_await platform::sleep_for(std::chrono::milliseconds(10));

  // 4. A start over a live state forces idle first.
  if (const auto kind = engine::snapshot(app).kind(); kind == "starting" || kind == "running" || kind == "stopping") {
    log::warn(kTarget, "[start] action={} engine in {} state, forcing MarkIdle before restart", action, kind);
    (void)engine::transition(app, engine::IntentMarkIdle{});
  }

  // 5. and 6.
  if (auto started = engine::transition(app, engine::IntentStart{std::string(engine::mode_text(mode))}); !started)
    co_return Errf("state transition rejected: {}", started.error());
  const std::uint64_t launch_number = claim.launched();
  const std::uint64_t epoch = engine::snapshot(app).epoch;

  // 7. to 9.
  std::optional<std::string> launch_error;
  auto child = launch(app, path, mode);
  if (!child) {
    launch_error = child.error();
  } else {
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
      if (auto set = engine::set_system_proxy(app); !set) launch_error = set.error();
    } else if (mode == ProxyMode::TunProxy) {
      (void)engine::clear_system_proxy(app);
    }
  }

  // 10. Undo a failed launch.
  if (launch_error) {
    log::error(kTarget, "[start] action={} PlatformEngine::start failed: {}", action, *launch_error);
    (void)co_await engine::platform_stop(app);
    acquire()->reset();
    (void)engine::transition(app, engine::IntentFail{*launch_error});
    co_return Err(std::move(*launch_error));
  }

  // 11. Give the core a moment, then let the prober take over.
  co_await platform::sleep_for(mode == ProxyMode::TunProxy ? std::chrono::milliseconds(1500)
                                                           : std::chrono::milliseconds(1000));
  const PmSnapshot handoff = pm_snapshot();
  log::info(kTarget, "[start] action={} spawn returned, handing off to readiness prober (pm_child_pid={} alive={})",
            action, optional_text(handoff.pid), optional_text(handoff.alive));
  engine::readiness::spawn(app, epoch);
  co_return VoidResult{};
}

}  // namespace varnox::core
