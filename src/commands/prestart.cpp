/*
 * Answers whether a port is taken and by which processes, and tries to free it by killing them.
 * Both commands settle the port in the same way and go through check_port; kill_orphans then hands
 * over to engine::ensure_port_available only when there are process ids to act on. Failures come
 * back inside the result, not as a separate error.
 */
#include "commands/prestart.hpp"

#include <fmt/ranges.h>

#include "engine/common/core_ports.hpp"
#include "platform/log.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::prestart";

PrestartCheckResult check_port(std::uint16_t port) {
  PrestartCheckResult result;
  result.port_occupied = engine::port_in_use(port);
  // Holders are looked up only for an occupied port, so a free port has an empty list.
  if (result.port_occupied) result.orphan_pids = engine::find_pids_on_port(port);
  log::info(kTarget, "[prestart] check: port={} port_occupied={} orphan_pids={}", port, result.port_occupied,
            result.orphan_pids);
  return result;
}

}  // namespace

nlohmann::ordered_json PrestartCheckResult::to_json() const {
  return {{"port_occupied", port_occupied}, {"orphan_pids", orphan_pids}};
}

nlohmann::ordered_json KillOrphansResult::to_json() const {
  return {{"success", success}, {"killed_pids", killed_pids}, {"port_released", port_released}, {"message", message}};
}

std::string port_occupied_message(std::uint16_t port) {
  return fmt::format("{}:{}: port is occupied and Varnox could not stop the process", kPortOccupiedCode, port);
}

PrestartCheckResult prestart_check(const platform::AppHandle& app, std::optional<std::uint16_t> port) {
  return check_port(port ? *port : engine::mixed_proxy_port(app));
}

KillOrphansResult kill_orphans(const platform::AppHandle& app, std::optional<std::uint16_t> port,
                               const engine::KillFn& kill) {
  const std::uint16_t chosen = port ? *port : engine::mixed_proxy_port(app);
  const auto check = check_port(chosen);
  if (!check.port_occupied) return {true, {}, true, "no orphans found"};
  // Occupied, but no holder could be found: there is nothing to kill, so this fails without
  // attempting a cleanup.
  if (check.orphan_pids.empty()) return {false, {}, false, port_occupied_message(chosen)};

  KillOrphansResult reply;
  auto cleanup = engine::ensure_port_available(chosen, kill);
  if (cleanup) {
    reply = {true, cleanup->killed, true, fmt::format("killed {}, port released", cleanup->killed)};
  } else {
    log::warn(kTarget, "[prestart] kill_orphans failed: {}", engine::to_string(cleanup.error()));
    // Only StillOccupied carries the processes killed before giving up. For other errors the
    // pointer is null and the list is left empty.
    const auto* still = std::get_if<engine::StillOccupied>(&cleanup.error());
    reply = {false, still ? still->killed : std::vector<std::uint32_t>{}, false,
             port_occupied_message(engine::error_port(cleanup.error()))};
  }
  log::info(kTarget, "[prestart] kill_orphans: killed={} port_released={}", reply.killed_pids, reply.port_released);
  return reply;
}

}  // namespace varnox::commands
