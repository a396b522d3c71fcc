/*
 * Runs the helper's sub-commands through pkexec and puts the system's DNS back after a TUN
 * session. The start command is only built here, for the caller to spawn, while stop, DNS restore
 * and reload run to completion. The captured DNS pair links the paths: whoever takes it first does
 * the restoring, so the exit handler finds nothing once a stop has taken it.
 */
#include "engine/linux/privileged.hpp"

#include <system_error>

#include "utils/utf8_lossy.hpp"
#include "engine/linux/dns_override.hpp"
#include "engine/linux/tun_gateway.hpp"
#include "platform/log.hpp"

namespace varnox::engine {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::linux";

// An error here means the command could not be run; a non-zero exit is still a value, which each
// caller judges for itself.
Result<platform::CommandOutput> run_pkexec(std::vector<std::string> args) {
  return platform::run_to_completion(platform::CommandSpec{std::string(kPkexec), std::move(args)});
}

}  // namespace

Result<std::string> get_sidecar_path(std::string_view name) {
  std::error_code ec;
  // The link names the running binary itself, so the result does not depend on the working
  // directory or on how the program was invoked.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(platform::os_error_text(ec.value()));
  auto dir = exe.parent_path();
  if (dir.empty()) return Err("Failed to get the executable directory");
  return utils::utf8_lossy((dir / std::string(name)).string());
}

platform::CommandSpec create_privileged_command(std::string_view core_path,
                                                std::string_view config_path, const std::optional<DnsPair>& pair) {
  std::optional<std::string> gateway;
  // The configuration file is read only when there is a pair, since the gateway is of no use
  // without one.
  if (pair) gateway = extract_tun_gateway_from_config(std::filesystem::path(std::string(config_path)));
  return platform::CommandSpec{std::string(kPkexec), start_tun_args(core_path, config_path, pair, gateway)};
}

VoidResult stop_tun_and_restore_dns(const std::optional<DnsPair>& pair) {
  if (pair) log::info(kTarget, "[dns] restore: setting [{}] DNS back to {}", pair->iface, pair->original_dns);
  auto run = run_pkexec(stop_tun_args(pair));
  if (!run) return Errf("pkexec stop failed: {}", run.error());
  // Unlike the restore and reload below, a non-zero exit is only logged, so the caller's stop
  // still succeeds.
  if (!run->success()) log::warn(kTarget, "[stop] pkexec non-zero exit: {}", utils::utf8_lossy(run->stderr_text));
  return {};
}

VoidResult restore_system_dns(std::string_view iface, std::string_view servers) {
  log::info(kTarget, "[dns] restore: setting [{}] DNS back to {}", iface, servers);
  auto run = run_pkexec(dns_restore_args(iface, servers));
  if (!run) return Errf("pkexec dns-restore failed: {}", run.error());
  if (!run->success()) return Errf("[dns] restore failed: {}", utils::utf8_lossy(run->stderr_text));
  return {};
}

VoidResult restart_via_helper() {
  auto run = run_pkexec(reload_args());
  if (!run) return Errf("pkexec reload failed: {}", run.error());
  if (!run->success()) return Errf("helper reload non-zero: {}", utils::utf8_lossy(run->stderr_text));
  log::info(kTarget, "[reload] SIGHUP + flush-caches via helper");
  return {};
}

void on_process_terminated(bool stopping) {
  // Taking empties the cell before the restore runs, so a failed restore is logged and not retried
  // from here.
  auto pair = take_dns_override();
  if (!pair) {
    if (stopping) {
      log::debug(kTarget, "[dns] TUN user-stop: dns_override already consumed by stop path");
    } else {
      log::warn(kTarget, "[dns] TUN terminated but no dns_override captured; DNS may need manual restore");
    }
    return;
  }
  log::info(kTarget, "[dns] TUN process terminated — restoring [{}] DNS to {}", pair->iface, pair->original_dns);
  if (auto restored = restore_system_dns(pair->iface, pair->original_dns); !restored) {
    log::warn(kTarget, "[dns] fallback restore_system_dns failed: {}", restored.error());
  }
}

}  // namespace varnox::engine
