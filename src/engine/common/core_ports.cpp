// The ports the core binds, as the engine needs them before and after a start.
#include "engine/common/core_ports.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/core_config.hpp"

namespace varnox::engine {
namespace {

constexpr std::uint16_t kDefaultMixedPort = 6789;

bool is_string(const nlohmann::json& entry, const char* key, std::string_view expected) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::vector<std::uint16_t> ports_to_free(std::uint16_t port) {
  if (port == kControlPort) return {kControlPort};
  return {port, kControlPort};
}

std::uint16_t mixed_proxy_port(const platform::AppHandle& app) {
  const auto& dir = app.paths().config_dir;
  if (dir.empty()) return kDefaultMixedPort;
  const auto read = read_core_config(dir / kCoreConfigFileName);
  if (!read || !read->is_object()) return kDefaultMixedPort;
  const nlohmann::json& config = *read;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return kDefaultMixedPort;

  for (const auto& entry : *inbounds) {
    if (!entry.is_object() || !is_string(entry, "type", "mixed") || !is_string(entry, "tag", "mixed")) continue;
    auto port = entry.find("listen_port");
    // Integers only: 7890.0, "7890" and out-of-range values do not count.
    if (port == entry.end()) continue;
    if (port->is_number_unsigned()) {
      const auto value = port->get<std::uint64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (port->is_number_integer()) {
      const auto value = port->get<std::int64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    }
  }
  return kDefaultMixedPort;
}

}  // namespace varnox::engine
