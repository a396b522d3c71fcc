#pragma once
// Commands `prestart_check` and `kill_orphans`: is the proxy port free before
// a start, and removing what holds it. Both block the calling (main) thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/linux/port_cleanup.hpp"
#include "platform/app_handle.hpp"

namespace varnox::commands {

inline constexpr std::string_view kPortOccupiedCode = "PORT_OCCUPIED_CANNOT_START";

struct PrestartCheckResult {
  bool port_occupied = false;
  std::vector<std::uint32_t> orphan_pids;
  // {"port_occupied", "orphan_pids"} in this order.
  nlohmann::ordered_json to_json() const;
};

struct KillOrphansResult {
  bool success = false;
  std::vector<std::uint32_t> killed_pids;
  bool port_released = false;
  std::string message;
  // {"success", "killed_pids", "port_released", "message"} in this order.
  nlohmann::ordered_json to_json() const;
};

// "PORT_OCCUPIED_CANNOT_START:<port>: port is occupied and Varnox could not
// stop the process"; the interface recognises the code at the start.
std::string port_occupied_message(std::uint16_t port);

// The port given, else the mixed inbound's port of config.json.
PrestartCheckResult prestart_check(const platform::AppHandle& app, std::optional<std::uint16_t> port);

KillOrphansResult kill_orphans(const platform::AppHandle& app, std::optional<std::uint16_t> port,
                               const engine::KillFn& kill = engine::send_sigkill);

}  // namespace varnox::commands
